// FT_GetFirmwareVersion and FT_GetChipConfigurationEx: what an open handle
// hands out is what the chip holds, and nothing is written on a failure.
#include "shared_testbed.hpp"

#include "fifolynx/emu/models.hpp"

#include <array>

namespace {

using namespace rig_common;

// Plugs a model in and opens it for the life of the object. The base classes are built in the
// order listed, so the device is on the bus before the open runs, and they are destroyed in
// reverse order. A fatal assertion cannot be used in a constructor, so each test must check the
// handle itself before relying on it.
template <typename Model>
struct opened : plugged<Model>, open_handle {
    explicit opened(std::shared_ptr<Model> m) : plugged<Model>(std::move(m)) { EXPECT_EQ(this->open(&handle), FT_OK); }
};

TEST(ChipInfo, Ft601RecordAndRevisionAreTheChips) {
    emu::ft60x_options o;
    o.revision = 0x10C;
    o.channel_config = 1;
    o.optional_features = 0x003E;
    opened<emu::ft60x_model> dev(std::make_shared<emu::ft60x_model>(o));
    ASSERT_NE(dev.handle, nullptr);

    uint32_t version = 0;
    EXPECT_EQ(FT_GetFirmwareVersion(dev.handle, &version), FT_OK);
    EXPECT_EQ(version, 0x10Cu);

    uint32_t length = 0;
    // No buffer and a size of 0 is a query: the call succeeds and only reports the length needed.
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, nullptr, 0, &length), FT_OK);
    EXPECT_EQ(length, uint32_t{FT_CHIP_CONFIG_SIZE_600});
    std::array<uint8_t, 200> record{};
    // Cleared so that the next check cannot pass on the length left by the query.
    length = 0;
    // The buffer has 200 bytes for a record of 152. The length must be that of the record, and
    // byte 152, the first one after it, must stay 0.
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, record.data(), record.size(), &length), FT_OK);
    EXPECT_EQ(length, 152u);
    const auto chip = dev.model->config();
    EXPECT_TRUE(std::equal(chip.begin(), chip.end(), record.begin()));
    EXPECT_EQ(record[FT_CHIP_CONFIG_600_CHANNEL_CONFIG], 1);
    EXPECT_EQ(record[FT_CHIP_CONFIG_600_OPTIONAL_FEATURES], 0x3E);
    EXPECT_EQ(record[152], 0) << "nothing past the record";
}

TEST(ChipInfo, Ft603RecordAndVersionText) {
    emu::ft603_options o;
    o.firmware = "1.2.3-rel";
    o.in_channels = 0x5;
    opened<emu::ft603_model> dev(std::make_shared<emu::ft603_model>(o));
    ASSERT_NE(dev.handle, nullptr);
    uint32_t version = 0;
    EXPECT_EQ(FT_GetFirmwareVersion(dev.handle, &version), FT_OK);
    // The version comes from the text up to the dash: 1 in the top byte, 2 in the next and 3 in
    // the low 16 bits.
    EXPECT_EQ(version, 0x01020003u);
    // A buffer of exactly the record size is enough.
    std::vector<uint8_t> record(FT_CHIP_CONFIG_SIZE_603);
    uint32_t length = 0;
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, record.data(), static_cast<uint32_t>(record.size()), &length),
              FT_OK);
    EXPECT_EQ(length, 428u);
    const auto chip = dev.model->config();
    EXPECT_TRUE(std::equal(chip.begin(), chip.end(), record.begin()));
}

TEST(ChipInfo, FailuresLeaveTheCallersMemoryAlone) {
    opened<emu::ft60x_model> dev(std::make_shared<emu::ft60x_model>());
    ASSERT_NE(dev.handle, nullptr);
    std::array<uint8_t, 152> record;
    // The fill pattern and the 77 are compared only at the end, so they cover the failing calls
    // together.
    record.fill(0xA5);
    uint32_t length = 77;
    // Too small a buffer, and no buffer with room claimed.
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, record.data(), 151, &length), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, nullptr, 152, &length), FT_INVALID_PARAMETER);
    // The length location is required even for a pure size query.
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, nullptr, 0, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetFirmwareVersion(dev.handle, nullptr), FT_INVALID_PARAMETER);
    // The chip stalls the read.
    dev.model->set_config_fault(emu::reply_fault::stall);
    // The arguments are valid this time and the failure comes from the chip, yet buffer and length
    // must still be untouched.
    EXPECT_EQ(FT_GetChipConfigurationEx(dev.handle, record.data(), record.size(), &length), FT_IO_ERROR);
    EXPECT_EQ(length, 77u);
    EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST(ChipInfo, NullAndClosedHandlesAreRefused) {
    FT_HANDLE closed = nullptr;
    {
        opened<emu::ft60x_model> dev(std::make_shared<emu::ft60x_model>());
        // Keeps the old handle value so that it can be used after the device object is gone.
        closed = dev.handle;
        EXPECT_EQ(dev.close(), FT_OK);
    }
    std::array<uint8_t, 152> record{};
    uint32_t value = 5;
    for (FT_HANDLE h : {FT_HANDLE{nullptr}, closed}) {
        EXPECT_EQ(FT_GetFirmwareVersion(h, &value), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetChipConfigurationEx(h, record.data(), record.size(), &value), FT_INVALID_HANDLE);
        // Even the size query, which needs no buffer, is refused without a live handle.
        EXPECT_EQ(FT_GetChipConfigurationEx(h, nullptr, 0, &value), FT_INVALID_HANDLE);
    }
    EXPECT_EQ(value, 5u);
}

}  // namespace
