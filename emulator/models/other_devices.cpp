// Devices that are on the bus but are not FT60x chips: a hub and a mouse.
#include "fifolynx/emu/models.hpp"

namespace fifolynx::emu {

hub_model::hub_model(hub_options options) : options_(options) {
    set_string(1, "Linux Foundation");
    set_string(2, options_.super_speed ? "USB 3.0 Hub" : "USB 2.0 Hub");
}

std::vector<uint8_t> hub_model::device_descriptor() const {
    device_descriptor_fields d;
    // The speed option must steer version, protocol and packet size together, or the descriptor
    // contradicts itself.
    d.bcd_usb = options_.super_speed ? 0x0300 : 0x0200;
    d.device_class = 0x09;
    d.device_protocol = options_.super_speed ? 3 : 1;
    // At super speed this field is an exponent, 9 for 2^9 = 512 bytes; at lower speeds it is the
    // byte count itself.
    d.max_packet_size0 = options_.super_speed ? 9 : 64;
    d.vendor_id = options_.vid;
    d.product_id = options_.pid;
    d.bcd_device = 0x0100;
    // Index 0 tells the host that there is no serial number string; the constructor sets none.
    d.i_serial_number = 0;
    return device_descriptor_bytes(d);
}

std::vector<uint8_t> hub_model::config_descriptor() const {
    config_fields c;
    c.attributes = 0xE0;
    c.max_power = 0;
    interface_fields f;
    f.interface_class = 0x09;
    f.interface_subclass = 0;
    f.interface_protocol = 0;
    // An interrupt IN endpoint. The interval is an exponent at high and super speed: 2^(12-1) =
    // 2048 microframes of 125 us, or 256 ms.
    f.endpoints.push_back({.address = 0x81,
                           .attributes = 0x03,
                           .max_packet_size = 2,
                           .interval = 12,
                           .ss_companion = options_.super_speed});
    c.interfaces.push_back(std::move(f));
    return config_descriptor_bytes(c);
}

// Has no hub class requests of its own; each request goes to standard_control().
control_result hub_model::on_control(const setup_packet& setup, std::span<uint8_t> data) {
    return standard_control(setup, data);
}

void hub_model::on_submit(const std::shared_ptr<transfer_request>& request, batch& out) {
    // Port status changes: none ever happen.
    message_in(request, out);
}

mouse_model::mouse_model(mouse_options options) : options_(options) {
    set_string(1, "Logitech");
    set_string(2, "USB Optical Mouse");
}

std::vector<uint8_t> mouse_model::device_descriptor() const {
    device_descriptor_fields d;
    d.bcd_usb = 0x0200;
    d.max_packet_size0 = 8;
    d.vendor_id = options_.vid;
    d.product_id = options_.pid;
    d.bcd_device = 0x7200;
    d.i_serial_number = 0;
    return device_descriptor_bytes(d);
}

std::vector<uint8_t> mouse_model::config_descriptor() const {
    config_fields c;
    c.attributes = 0xA0;
    c.max_power = 50;
    interface_fields f;
    f.interface_class = 0x03;     // HID
    f.interface_subclass = 0x01;  // boot interface
    f.interface_protocol = 0x02;  // mouse
    // The packet size matches the four-byte report that move() sends.
    f.endpoints.push_back(
        {.address = 0x81, .attributes = 0x03, .max_packet_size = 4, .interval = 10, .ss_companion = false});
    c.interfaces.push_back(std::move(f));
    return config_descriptor_bytes(c);
}

control_result mouse_model::on_control(const setup_packet& setup, std::span<uint8_t> data) {
    constexpr uint8_t class_interface_out = 0x21;
    constexpr uint8_t set_idle = 0x0A;
    constexpr uint8_t set_protocol = 0x0B;
    // Acknowledged so that a host's HID setup can go on, but the values are not stored: move()
    // sends the same report whatever was asked.
    if (setup.request_type == class_interface_out && (setup.request == set_idle || setup.request == set_protocol))
        return {usb_status::ok, 0};
    return standard_control(setup, data);
}

void mouse_model::on_submit(const std::shared_ptr<transfer_request>& request, batch& out) { message_in(request, out); }

// Queues one report of buttons, dx, dy and a zero byte. Movements go out in two's complement, so
// -1 is sent as 0xFF. The lock is released before delivery.
void mouse_model::move(int8_t dx, int8_t dy, uint8_t buttons) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        push_message(0x81, {buttons, uint8_t(dx), uint8_t(dy), 0}, work);
    }
    deliver(std::move(work));
}

}  // namespace fifolynx::emu
