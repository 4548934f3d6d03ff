// Models from "KIND,key=value,..." device options (fifolynx-emulate).
#include "fifolynx/emu/models.hpp"

#include <functional>
#include <limits>
#include <stdexcept>

namespace fifolynx::emu {

namespace {

// Turns a device kind and its textual key=value options into a ready model. A table per kind maps
// key names to setters, whose closures hold references into one model_fields object; make_model
// lets each given key's setter parse and store its value, then settles what must wait until all
// keys are read and builds the model. The listing and lookup functions build the same table over a
// throwaway model_fields, so the keys they report are the keys accepted. A table must not be used
// after the object it was built over is gone. Unknown kinds, unknown keys and bad values end in
// std::invalid_argument.
unsigned long parse_number(const std::string& key, const std::string& text, unsigned long max) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives
        // 10. For "12ab" only 2 of 4 characters are used, which the check below rejects.
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        // Text that is no number, or too big for unsigned long, joins the common error below,
        // since 0 differs from the size of any non-empty text.
        used = 0;
    }
    // Empty text needs its own test because used and size would both be 0. The sign is tested
    // because stoul accepts "-1" and wraps it to the largest value.
    if (text.empty() || used != text.size() || text[0] == '-' || value > max)
        throw std::invalid_argument("bad value for " + key + ": " + text);
    return value;
}

// Words are matched exactly, so "True" is an error and not a quiet false.
bool parse_bool(const std::string& key, const std::string& text) {
    // A bare "loopback" in a device option list means on.
    if (text.empty() || text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return false;
    throw std::invalid_argument("bad value for " + key + ": " + text);
}

// One model key: how its value is read and what the help shows for it.
struct setter {
    std::string hint;  // "N", "BOOL", "TEXT" or the accepted words
    std::function<void(const std::string&, const std::string&)> set;
    // The hint doubles as the type mark, so the text given in bool_into and the one compared here
    // must stay the same.
    bool boolean() const { return hint == "BOOL"; }
};
using setters = std::map<std::string, setter>;

// The limit comes from the field's own type, so the cast cannot lose bits: an unsigned 16-bit
// field takes 65535 and refuses 65536.
template <typename T>
setter number_into(T& field) {
    return {"N", [&field](const std::string& key, const std::string& text) {
                field = static_cast<T>(parse_number(key, text, std::numeric_limits<T>::max()));
            }};
}

setter bool_into(bool& field) {
    return {"BOOL", [&field](const std::string& key, const std::string& text) { field = parse_bool(key, text); }};
}

// Takes any text as it stands, the empty one included, and so never throws for a bad value.
setter text_into(std::string& field) {
    return {"TEXT", [&field](const std::string&, const std::string& text) { field = text; }};
}

// Everything a kind's keys write into; the key tables bind to it.
struct model_fields {
    ft60x_options ft60x;
    // Kept as a plain number while keys are read; make_model turns it into a chrono duration
    // afterwards.
    unsigned long gpio_delay_ms = 100;
    // Bit i: notification messages on FIFO channel i; replaces bits 2-5 of
    // optional_features whatever order the keys came in.
    std::optional<unsigned long> notify_mask;
    ft603_options ft603;
    hub_options hub;
    mouse_options mouse;
};

setters keys_of(const std::string& kind, model_fields& f) {
    if (kind == "ft600" || kind == "ft601") {
        ft60x_options& o = f.ft60x;
        return {
            {"vid", number_into(o.vid)},
            {"pid",
             {"N", [&o](const std::string& k, const std::string& v) { o.pid = uint16_t(parse_number(k, v, 0xFFFF)); }}},
            {"revision", number_into(o.revision)},
            {"fifo_mode", number_into(o.fifo_mode)},
            {"channel_config", number_into(o.channel_config)},
            {"optional_features", number_into(o.optional_features)},
            {"notify",
             {"MASK", [&f](const std::string& k, const std::string& v) { f.notify_mask = parse_number(k, v, 0xF); }}},
            {"gpio_config", number_into(o.gpio_config)},
            {"serial", text_into(o.serial)},
            {"description", text_into(o.description)},
            {"manufacturer", text_into(o.manufacturer)},
            {"loopback", bool_into(o.loopback)},
            {"auto_notify", bool_into(o.auto_notify)},
            {"keep_out_bytes", bool_into(o.keep_out_bytes)},
            {"set_sel_refused", bool_into(o.set_sel_refused)},
            {"gpio_reply",
             {"immediate|never|delayed",
              [&o](const std::string& k, const std::string& v) {
                  if (v == "immediate")
                      o.gpio_answer = gpio_reply::immediate;
                  else if (v == "never")
                      o.gpio_answer = gpio_reply::never;
                  else if (v == "delayed")
                      o.gpio_answer = gpio_reply::delayed;
                  else
                      throw std::invalid_argument("bad value for " + k + ": " + v);
              }}},
            {"gpio_delay_ms",
             {"N",
              [&f](const std::string& k, const std::string& v) { f.gpio_delay_ms = parse_number(k, v, 3600000); }}},
            {"gpio0", bool_into(o.gpio0)},
            {"gpio1", bool_into(o.gpio1)},
            {"announce",
             {"new|leftover",
              [&o](const std::string& k, const std::string& v) {
                  if (v == "new")
                      o.announce = announce_mode::new_data;
                  else if (v == "leftover")
                      o.announce = announce_mode::leftover;
                  else
                      throw std::invalid_argument("bad value for " + k + ": " + v);
              }}},
            {"read_ending",
             {"at_once|short_packet",
              [&o](const std::string& k, const std::string& v) {
                  if (v == "at_once")
                      o.read_ending = read_end::at_once;
                  else if (v == "short_packet")
                      o.read_ending = read_end::short_packet;
                  else
                      throw std::invalid_argument("bad value for " + k + ": " + v);
              }}},
        };
    }
    if (kind == "ft603") {
        ft603_options& o = f.ft603;
        return {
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
    }
    if (kind == "hub")
        return {
            {"vid", number_into(f.hub.vid)},
            {"pid", number_into(f.hub.pid)},
            {"super_speed", bool_into(f.hub.super_speed)},
        };
    if (kind == "mouse")
        return {
            {"vid", number_into(f.mouse.vid)},
            {"pid", number_into(f.mouse.pid)},
        };
    // Callers rely on this throw: make_model treats whatever kind is left at its end as the mouse.
    throw std::invalid_argument("unknown device kind: " + kind);
}

// The key a given name stands for: its long name when it is a short one.
std::string resolve(const setters& known, const std::string& given) {
    // An alias counts only where the kind has the long name: "rev" becomes "revision" for ft601
    // but stays "rev" for mouse, where the lookup then fails.
    auto alias = model_key_aliases().find(given);
    return alias != model_key_aliases().end() && known.contains(alias->second) ? alias->second : given;
}

}  // namespace

const std::vector<std::string>& model_kinds() {
    static const std::vector<std::string> kinds{"ft601", "ft600", "ft603", "hub", "mouse"};
    return kinds;
}

const std::map<std::string, std::string>& model_key_aliases() {
    static const std::map<std::string, std::string> aliases{
        {"rev", "revision"}, {"channels", "channel_config"}, {"fifo", "fifo_mode"}, {"desc", "description"}};
    return aliases;
}

std::vector<model_key> model_keys(const std::string& kind) {
    model_fields scratch;
    std::vector<model_key> keys;
    // Only names and hints are copied out, in the map's alphabetical order; no setter runs.
    for (const auto& [name, s] : keys_of(kind, scratch)) keys.push_back({name, s.hint});
    return keys;
}

std::optional<model_key> find_model_key(const std::string& kind, const std::string& given) {
    model_fields scratch;
    setters known = keys_of(kind, scratch);
    auto it = known.find(resolve(known, given));
    if (it == known.end()) return std::nullopt;
    // The name returned is the long one: "desc" for ft603 comes back as "description". An unknown
    // kind throws in keys_of and does not give nullopt.
    return model_key{it->first, it->second.hint};
}

std::shared_ptr<usb_function> make_model(const std::string& kind, const std::map<std::string, std::string>& keys) {
    model_fields f;
    f.ft60x.ft601 = kind == "ft601";
    // Set before the keys are applied, so that a "serial" key still overrides it.
    if (kind == "ft600") f.ft60x.serial = "FT600S0001";
    setters known = keys_of(kind, f);
    // The map yields keys sorted by name, not in the order typed. If both "rev" and "revision" are
    // given, "revision" comes later and wins.
    for (const auto& [given, value] : keys) {
        const std::string key = resolve(known, given);
        auto it = known.find(key);
        if (it == known.end()) throw std::invalid_argument("unknown key for " + kind + ": " + given);
        it->second.set(key, value);
    }
    if (kind == "ft600" || kind == "ft601") {
        f.ft60x.gpio_delay = std::chrono::milliseconds(f.gpio_delay_ms);
        // Done after the loop so that a later optional_features cannot undo it. A mask of 0x5 is
        // shifted to 0x14, which sets bits 2 and 4 and clears 3 and 5; the setter's limit of 0xF
        // keeps the shifted value within those four bits.
        if (f.notify_mask)
            f.ft60x.optional_features =
                uint16_t((f.ft60x.optional_features & ~ft60x_notification_bits) | *f.notify_mask << 2);
        // The setters in known still refer to the moved-from options, so none may be called from
        // here on.
        return std::make_shared<ft60x_model>(std::move(f.ft60x));
    }
    if (kind == "ft603") return std::make_shared<ft603_model>(std::move(f.ft603));
    if (kind == "hub") return std::make_shared<hub_model>(f.hub);
    return std::make_shared<mouse_model>(f.mouse);
}

}  // namespace fifolynx::emu
