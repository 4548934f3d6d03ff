// Standard USB descriptors in their little-endian wire format.
#include <algorithm>
#include <stdexcept>

#include "fifolynx/emu/testbed.hpp"

namespace fifolynx::emu {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// The pushes follow the wire order, so reordering them changes the format. record() reads fixed
// offsets out of the result: vendor id at 8, product id at 10, device release at 12, class at 4.
std::vector<uint8_t> device_descriptor_bytes(const device_descriptor_fields& f) {
    std::vector<uint8_t> d{18, 0x01};
    put16(d, f.bcd_usb);
    d.push_back(f.device_class);
    d.push_back(f.device_subclass);
    d.push_back(f.device_protocol);
    d.push_back(f.max_packet_size0);
    put16(d, f.vendor_id);
    put16(d, f.product_id);
    put16(d, f.bcd_device);
    d.push_back(f.i_manufacturer);
    d.push_back(f.i_product);
    d.push_back(f.i_serial_number);
    d.push_back(f.num_configurations);
    return d;
}

// The total length is known only at the end, so bytes 2 and 3 start as zero and are patched last.
// One interface with one endpoint gives 9 + 9 + 7 = 25 bytes, or 31 with a companion.
std::vector<uint8_t> config_descriptor_bytes(const config_fields& f) {
    std::vector<uint8_t> d{
        9,          0x02, 0, 0, static_cast<uint8_t>(f.interfaces.size()), f.value, f.i_configuration, f.attributes,
        f.max_power};
    for (const auto& itf : f.interfaces) {
        d.insert(d.end(), {9, 0x04, itf.number, itf.alternate, static_cast<uint8_t>(itf.endpoints.size()),
                           itf.interface_class, itf.interface_subclass, itf.interface_protocol, itf.i_interface});
        for (const auto& ep : itf.endpoints) {
            d.insert(d.end(), {7, 0x05, ep.address, ep.attributes});
            put16(d, ep.max_packet_size);
            d.push_back(ep.interval);
            // The companion has to follow its own endpoint directly, since nothing in it names the
            // endpoint.
            if (ep.ss_companion) {
                d.insert(d.end(), {6, 0x30, ep.max_burst, 0});
                // wBytesPerInterval matters for periodic endpoints only.
                put16(d, (ep.attributes & 0x03) == 0x03 ? ep.max_packet_size : 0);
            }
        }
    }
    if (d.size() > 0xffff) throw std::length_error("configuration descriptor too long");
    d[2] = static_cast<uint8_t>(d.size() & 0xff);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

// Each input byte becomes one code unit, so "abc" gives a length of 8. Longer text is cut without
// an error.
std::vector<uint8_t> string_descriptor_bytes(std::string_view ascii) {
    // bLength is one byte: at most 126 UTF-16 code units fit.
    const size_t n = std::min<size_t>(ascii.size(), 126);
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * n), 0x03};
    // The cast to uint8_t keeps a char above 0x7f from being sign-extended into the high byte.
    for (size_t i = 0; i < n; ++i) put16(d, static_cast<uint8_t>(ascii[i]));
    return d;
}

// The answer to string index 0: a single language id, 0x0409, low byte first.
std::vector<uint8_t> language_table_bytes() { return {4, 0x03, 0x09, 0x04}; }

}  // namespace fifolynx::emu
