// Models from "KIND,key=value,..." device options (fifolynx-emulate).
#include "fifolynx/emu/models.hpp"

#include <functional>
#include <limits>
#include <stdexcept>

namespace fifolynx::emu {

namespace {

unsigned long parse_number(const std::string& key, const std::string& text, unsigned long max) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || text[0] == '-' || value > max)
        throw std::invalid_argument("bad value for " + key + ": " + text);
    return value;
}

bool parse_bool(const std::string& key, const std::string& text) {
    // A bare "loopback" in a device option list means on.
    if (text.empty() || text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return false;
    throw std::invalid_argument("bad value for " + key + ": " + text);
}

template <typename T>
std::function<void(const std::string&, const std::string&)> number_into(T& field) {
    return [&field](const std::string& key, const std::string& text) {
        field = static_cast<T>(parse_number(key, text, std::numeric_limits<T>::max()));
    };
}

std::function<void(const std::string&, const std::string&)> bool_into(bool& field) {
    return [&field](const std::string& key, const std::string& text) { field = parse_bool(key, text); };
}

std::function<void(const std::string&, const std::string&)> text_into(std::string& field) {
    return [&field](const std::string&, const std::string& text) { field = text; };
}

using setters = std::map<std::string, std::function<void(const std::string&, const std::string&)>>;

// Short names of the tool's device options.
const std::map<std::string, std::string> aliases{
    {"rev", "revision"}, {"channels", "channel_config"}, {"fifo", "fifo_mode"}, {"desc", "description"}};

void apply(const std::string& kind, const setters& known, const std::map<std::string, std::string>& keys) {
    for (const auto& [given, value] : keys) {
        auto alias = aliases.find(given);
        const std::string& key = alias != aliases.end() && known.contains(alias->second) ? alias->second : given;
        auto it = known.find(key);
        if (it == known.end()) throw std::invalid_argument("unknown option for " + kind + ": " + key);
        it->second(key, value);
    }
}

}  // namespace

std::shared_ptr<usb_function> make_model(const std::string& kind,
                                         const std::map<std::string, std::string>& keys) {
    if (kind == "ft600" || kind == "ft601") {
        ft60x_options o;
        o.ft601 = kind == "ft601";
        if (!o.ft601) o.serial = "FT600S0001";
        uint16_t pid = 0;
        unsigned long delay_ms = 100;
        setters known{
            {"vid", number_into(o.vid)},
            {"pid", [&](const std::string& k, const std::string& v) {
                 pid = uint16_t(parse_number(k, v, 0xFFFF));
                 o.pid = pid;
             }},
            {"revision", number_into(o.revision)},
            {"fifo_mode", number_into(o.fifo_mode)},
            {"channel_config", number_into(o.channel_config)},
            {"optional_features", number_into(o.optional_features)},
            {"gpio_config", number_into(o.gpio_config)},
            {"serial", text_into(o.serial)},
            {"description", text_into(o.description)},
            {"manufacturer", text_into(o.manufacturer)},
            {"loopback", bool_into(o.loopback)},
            {"auto_notify", bool_into(o.auto_notify)},
            {"keep_out_bytes", bool_into(o.keep_out_bytes)},
            {"set_sel_refused", bool_into(o.set_sel_refused)},
            {"gpio_reply", [&](const std::string& k, const std::string& v) {
                 if (v == "immediate")
                     o.gpio_answer = gpio_reply::immediate;
                 else if (v == "never")
                     o.gpio_answer = gpio_reply::never;
                 else if (v == "delayed")
                     o.gpio_answer = gpio_reply::delayed;
                 else
                     throw std::invalid_argument("bad value for " + k + ": " + v);
             }},
            {"gpio_delay_ms", [&](const std::string& k, const std::string& v) {
                 delay_ms = parse_number(k, v, 3600000);
             }},
            {"gpio0", bool_into(o.gpio0)},
            {"gpio1", bool_into(o.gpio1)},
            {"announce", [&](const std::string& k, const std::string& v) {
                 if (v == "new")
                     o.announce = announce_mode::new_data;
                 else if (v == "leftover")
                     o.announce = announce_mode::leftover;
                 else
                     throw std::invalid_argument("bad value for " + k + ": " + v);
             }},
        };
        apply(kind, known, keys);
        o.gpio_delay = std::chrono::milliseconds(delay_ms);
        return std::make_shared<ft60x_model>(std::move(o));
    }
    if (kind == "ft603") {
        ft603_options o;
        setters known{
            {"vid", number_into(o.vid)},
            {"pid", number_into(o.pid)},
            {"interfaces", number_into(o.interfaces)},
            {"protocol", number_into(o.protocol)},
            {"in_channels", number_into(o.in_channels)},
            {"out_channels", number_into(o.out_channels)},
            {"firmware", text_into(o.firmware)},
            {"serial", text_into(o.serial)},
            {"description", text_into(o.description)},
            {"manufacturer", text_into(o.manufacturer)},
            {"loopback", bool_into(o.loopback)},
            {"keep_out_bytes", bool_into(o.keep_out_bytes)},
        };
        apply(kind, known, keys);
        return std::make_shared<ft603_model>(std::move(o));
    }
    if (kind == "hub") {
        hub_options o;
        setters known{
            {"vid", number_into(o.vid)},
            {"pid", number_into(o.pid)},
            {"super_speed", bool_into(o.super_speed)},
        };
        apply(kind, known, keys);
        return std::make_shared<hub_model>(o);
    }
    if (kind == "mouse") {
        mouse_options o;
        setters known{
            {"vid", number_into(o.vid)},
            {"pid", number_into(o.pid)},
        };
        apply(kind, known, keys);
        return std::make_shared<mouse_model>(o);
    }
    throw std::invalid_argument("unknown device kind: " + kind);
}

}  // namespace fifolynx::emu
