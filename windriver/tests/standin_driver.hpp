// A stand-in for the FT60x kernel driver, served through the layer's driver
// port.  It publishes device interfaces with paths and device instances,
// answers the driver's requests with their buffer layouts and results, holds
// pipe and notification requests pending and completes them later from its
// own thread the way Windows does (Internal, InternalHigh, the event), so
// the real GetOverlappedResult works on them.  The requests of one pipe
// complete in the order they were issued; a cancelled one completes with
// STATUS_CANCELLED and moves nothing.
#pragma once

#include "driver_port.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fifolynx::win::test {

// How the chip announces the data it holds for the host.
enum class announces {
    new_data,   // each message names only bytes that arrived since the last one
    leftovers,  // after a read that leaves bytes behind, it names those again
};

struct device_config {
    std::wstring path;   // device interface path
    DWORD dev_inst = 0;  // SetupAPI device instance
    uint16_t vid = 0x0403;
    uint16_t pid = 0x601F;
    std::string serial = "SN0001";  // device-info record
    std::string description = "Lynx SuperSpeed-FIFO Bridge";
    std::optional<std::string> serial_string;   // string descriptor 3; default: serial
    std::optional<std::string> product_string;  // string descriptor 2; default: description
    std::optional<uint32_t> identity;           // chip identity register; none: the vendor read fails
    uint16_t bcd_usb = 0x0310;
    bool device_info_fails = false;
    bool descriptor_fails = false;
    std::optional<uint32_t> location;  // none: REQ_LIST_LOCATION fails
    uint16_t optional_features = 0x3C;
    bool chip_config_fails = false;
    DWORD open_complete_error = 0;    // non-zero: REQ_OPEN_COMPLETE fails with it
    bool wait_fails_at_once = false;  // the notification wait fails instead of pending
    bool held_elsewhere = false;      // another process has it open
    announces announce = announces::new_data;
};

class standin_driver {
  public:
    standin_driver();   // installs itself as the layer's driver port
    ~standin_driver();  // restores Win32
    standin_driver(const standin_driver&) = delete;
    standin_driver& operator=(const standin_driver&) = delete;

    int add(device_config config);  // returns the device's number
    void unplug(int device);
    void set_held_elsewhere(int device, bool held);
    void set_get_class_devs_result(std::optional<HDEVINFO> result);  // null or INVALID_HANDLE_VALUE
    device_config& config(int device);                               // change only while the device is idle

    // Data the device has for reads on `pipe`.
    void push_in(int device, uint8_t pipe, const std::vector<uint8_t>& bytes);
    // Bytes the device still holds for reads on `pipe`.
    size_t held(int device, uint8_t pipe);
    // The device forgets the data it holds and the messages not yet fetched.
    void reset_pipes(int device);
    // Bytes the device received on `pipe`.
    std::vector<uint8_t> written(int device, uint8_t pipe);
    // Next pipe transfers end with a driver time-out after what they moved.
    void set_transfers_time_out(int device, bool on);
    // While on, a read completes only once it has its whole length, as a
    // bulk read that sees no short packet: the bytes it takes meanwhile go
    // into its buffer at once, and their count is reported at completion
    // only (as the I/O manager does).  Off: a read completes with what the
    // device holds.
    void set_whole_reads(int device, bool on);
    // While on, write requests stay pending until release_writes; the
    // device takes their bytes when it completes them.
    void hold_writes(int device, bool on);
    // Completes the first `count` held writes (all of them by default), in
    // the order they were issued.
    void release_writes(int device, size_t count = SIZE_MAX);
    // While on, a pipe read request stops on its way into the driver, before
    // the driver sees it, until the switch goes off again.
    void stall_reads(int device, bool on);
    int stalled_reads(int device);  // read requests stopped on their way in
    // A notification message; completes the pending wait or waits for one.
    void notify(int device, std::array<uint8_t, 4> message);

    int opens(int device);
    int closes(int device);
    int open_files(int device);
    int requests(int device, DWORD code);
    int cancels(int device);  // CancelIoEx calls on the device's files
    int pending_waits(int device);
    int pending_reads(int device);
    int pending_writes(int device);
    int queued_messages(int device);  // messages waiting for a notification-wait request
    // Threads inside the port's wait for a completion event now.
    int completion_waiters();
    // The next wait for a completion event that times out runs `action`
    // (which should complete the request, say by push_in), waits until the
    // event is signalled and only then reports its time-out: a completion
    // that lands just as the wait expires.
    void at_wait_expiry(std::function<void()> action);
    // Waits (up to `ms`) until `pred` holds; for handing over between threads.
    bool wait_for(const std::function<bool()>& pred, int ms = 5000);

  private:
    struct request {
        HANDLE file;
        OVERLAPPED* overlapped;
        HANDLE event;  // the driver's own reference to the caller's event
        uint8_t* out;
        DWORD out_size;
        uint8_t pipe;
        DWORD filled = 0;  // whole reads: bytes already in `out`
    };
    struct device {
        device_config config;
        bool present = true;
        int opens = 0;
        int closes = 0;
        int open_files = 0;
        bool time_out = false;
        bool hold_writes = false;
        bool whole_reads = false;
        bool stall_reads = false;
        int stalled_reads = 0;
        int cancels = 0;
        std::map<DWORD, int> requests;
        std::map<uint8_t, std::deque<uint8_t>> in_data;
        std::map<uint8_t, std::vector<uint8_t>> out_data;
        std::deque<std::array<uint8_t, 4>> messages;
        std::vector<request> parked_reads;
        std::vector<request> parked_writes;  // in the order they were issued
        std::vector<request> parked_waits;
    };
    struct snapshot {
        std::vector<int> devices;
    };
    struct completion {
        OVERLAPPED* overlapped;
        HANDLE event;
        LONG status;
        DWORD bytes;
        std::vector<uint8_t> data;
        uint8_t* out;
    };

    static standin_driver* instance;
    static HDEVINFO WINAPI get_class_devs(const GUID*, PCWSTR, HWND, DWORD);
    static BOOL WINAPI enum_device_interfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                              PSP_DEVICE_INTERFACE_DATA);
    static BOOL WINAPI get_device_interface_detail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD, PSP_DEVINFO_DATA);
    static BOOL WINAPI enum_device_info(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
    static BOOL WINAPI destroy_device_info_list(HDEVINFO);
    static HANDLE WINAPI create_file(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    static BOOL WINAPI device_io_control(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static DWORD WINAPI wait_for_completion(HANDLE, DWORD);
    static BOOL WINAPI cancel_io(HANDLE, LPOVERLAPPED);
    static BOOL WINAPI close_device(HANDLE);

    DWORD control(device& d, HANDLE file, DWORD code, uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                  DWORD* returned, OVERLAPPED* overlapped);        // error code, or ERROR_IO_PENDING
    HANDLE go_pending(OVERLAPPED* overlapped);                     // returns the driver's reference to its event
    void complete_later(completion c);                             // guarded by mutex_ held by the caller
    void post_message(device& d, std::array<uint8_t, 4> message);  // mutex_ held by the caller
    void complete_read(device& d, const request& r);
    bool feed_read(device& d, request& r);  // whole reads: takes what is held; true once the read completed
    void complete_write(device& d, const request& r);
    int cancel_parked(device& d, HANDLE file, OVERLAPPED* only, LONG status);  // how many it ended
    void run_completions();
    snapshot* find_snapshot(HDEVINFO set);

    driver_port port_{};
    std::mutex mutex_;
    std::vector<device> devices_;                       // guarded by mutex_
    std::map<HANDLE, int> files_;                       // guarded by mutex_
    std::vector<std::unique_ptr<snapshot>> snapshots_;  // guarded by mutex_
    std::optional<HDEVINFO> class_devs_result_;         // guarded by mutex_
    std::deque<completion> completions_;                // guarded by mutex_
    bool stopping_ = false;                             // guarded by mutex_
    std::function<void()> expiry_action_;               // guarded by mutex_
    std::atomic<int> completion_waiters_{0};            // atomic
    std::condition_variable wake_;
    std::condition_variable unstalled_;  // woken when a device's stall_reads goes off
    std::thread completer_;
};

// Convenience: a device at index i with a distinct path, instance and location.
device_config make_device(int i);

}  // namespace fifolynx::win::test
