// Handler for FT603 chips: its own configuration record (428 bytes), its own
// endpoint numbering (channel i on 0x81 + i and 0x01 + i, interface i + 1; in
// single-channel mode channel 4 on 0x85 and 0x05, interface 0), no session
// commands and no notification channel (a callback may be registered but is
// never called).
#pragma once

#include "dev_handle.hpp"
#include "protocol.hpp"

#include <memory>

namespace vezari3do {

class ft603_handle : public dev_handle {
  public:
    static std::unique_ptr<dev_handle> create_handle(handle_lib&& usb, FT_DEVICE_INFO& info);
    static bool is_geniune_device(device_lib& device);

    explicit ft603_handle(handle_lib&& usb);
    ~ft603_handle() override;

    uint8_t get_fifo_id_from_ep(uint8_t endpoint) const override;
    bool create(FT_TRANSFER_CONF* confs) override;
    bool get_firmware_version(uint32_t* out) override;
    bool get_chip_config(void* buffer) override;
    uint32_t chip_config_size() const override { return protocol::FT603_CHIP_CONFIG_SIZE; }
    bool set_chip_config(void* buffer) override;
    bool setup_pipe(uint8_t endpoint, const FT_TRANSFER_CONF* conf, const FT_PIPE_TRANSFER_CONF* pipe_conf) override;
    FT_STATUS read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms,
                             bool stop_on_underrun) override;
    FT_STATUS read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                   async_slot* overlapped, bool stop_on_underrun) override;
    bool stop_session_Ex(uint8_t endpoint) override;
    FT_STATUS SetStreamPipe(pipe* p, uint32_t size) override;
    FT_STATUS ClearStreamPipe(pipe* p) override;
    FT_STATUS write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            uint32_t timeout_ms) override;
    FT_STATUS write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                  async_slot* overlapped) override;

  private:
    // The first protocol::FT603_CONFIG_HEAD_SIZE bytes of the record, the
    // part read at set-up.
    bool read_config_head(uint8_t (&head)[protocol::FT603_CONFIG_HEAD_SIZE]);
};

}  // namespace vezari3do
