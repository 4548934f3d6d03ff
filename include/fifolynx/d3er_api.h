/*
 * The D3ER device interface: flat C-linkage FT_* functions, status codes and
 * the records that cross the interface.  The Linux and macOS builds implement
 * it on libusb (vezari3do/), the Windows build on the FT60x kernel driver
 * (windriver/).  Record layouts are part of the interface and are checked by
 * static_assert at the bottom of this file.
 */
#ifndef FIFOLYNX_D3ER_API_H
#define FIFOLYNX_D3ER_API_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#if defined(FIFOLYNX_BUILDING)
#define FT_API __declspec(dllexport)
#else
#define FT_API
#endif
struct _OVERLAPPED;
/* Sixth argument of FT_ReadPipe / FT_WritePipe: an optional overlapped record. */
typedef struct _OVERLAPPED* FT_PIPE_ARG6;
#else
#define FT_API __attribute__((visibility("default")))
/* Sixth argument of FT_ReadPipe / FT_WritePipe: time-out in ms, 0 = the pipe's current one. */
typedef uint32_t FT_PIPE_ARG6;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t FT_STATUS;
typedef void* FT_HANDLE;

enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_NO_MORE_ITEMS = 18,
    FT_TIMEOUT = 19,
    FT_OPERATION_ABORTED = 20,
    FT_RESERVED_PIPE = 21,
    FT_IO_PENDING = 24,
    FT_IO_INCOMPLETE = 25,
    FT_HANDLE_EOF = 26,
    FT_BUSY = 27,
    FT_NO_SYSTEM_RESOURCES = 28,
    FT_DEVICE_NOT_CONNECTED = 30,
    FT_OTHER_ERROR = 32
};

/* Open modes of FT_Create (tested in this order: 16, 1, 2, 4). */
enum { FT_OPEN_BY_SERIAL_NUMBER = 1, FT_OPEN_BY_DESCRIPTION = 2, FT_OPEN_BY_LOCATION = 4, FT_OPEN_BY_INDEX = 16 };

/* Device type codes of FT_DEVICE_INFO::type. */
enum { FT_DEVICE_UNKNOWN = 3, FT_DEVICE_600 = 600, FT_DEVICE_601 = 601, FT_DEVICE_603 = 603 };

/* FT_DEVICE_INFO::flags */
enum { FT_FLAGS_OPENED = 1, FT_FLAGS_HISPEED = 2, FT_FLAGS_SUPERSPEED = 4 };

typedef enum FT_LOG_LEVEL {
    FT_LOG_LEVEL_NONE = 0,
    FT_LOG_LEVEL_ERROR = 1,
    FT_LOG_LEVEL_WARNING = 2,
    FT_LOG_LEVEL_INFO = 3
} FT_LOG_LEVEL;

/* Device list record: 72 bytes as callers see it. */
typedef struct _FT_DEVICE_INFO {
    uint32_t flags;
    uint32_t type;
    uint32_t id;     /* vendor id << 16 | product id */
    uint32_t loc_id; /* bus << 8 | address on Linux and macOS */
    char serial_number[16];
    char description[32];
    FT_HANDLE handle;
} FT_DEVICE_INFO;

typedef struct _FT_PIPE_TRANSFER_CONF {
    uint32_t pipe_not_used;
    uint32_t non_thread_safe_transfer;
    uint8_t urb_count;
    uint8_t reserved;
    uint16_t urb_buffer_count;
    uint32_t urb_buffer_size;
    uint32_t streaming_size;
} FT_PIPE_TRANSFER_CONF;

typedef struct _FT_TRANSFER_CONF {
    uint16_t wStructSize; /* must be 56 */
    uint16_t reserved;
    FT_PIPE_TRANSFER_CONF pipe_conf[2]; /* [0] IN pipe, [1] OUT pipe */
    uint32_t stop_reading_on_urb_underrun;
    uint32_t single_channel_mode;
    uint32_t no_epc_flush;
} FT_TRANSFER_CONF;

typedef enum _E_FT_NOTIFICATION_CALLBACK_TYPE {
    E_FT_NOTIFICATION_CALLBACK_TYPE_DATA = 0,
    E_FT_NOTIFICATION_CALLBACK_TYPE_GPIO = 1
} E_FT_NOTIFICATION_CALLBACK_TYPE;

typedef struct _FT_NOTIFICATION_INFO {
    uint32_t data_length;
    uint8_t ep_addr;
} FT_NOTIFICATION_INFO;

typedef struct _FT_GPIO_NOTIFICATION_INFO {
    uint32_t gpio0;
    uint32_t gpio1;
} FT_GPIO_NOTIFICATION_INFO;

typedef void (*FT_NOTIFICATION_CALLBACK)(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info);

FT_API FT_STATUS FT_GetLibraryVersion(uint32_t* version);
FT_API FT_STATUS FT_CreateDeviceInfoList(uint32_t* count);
FT_API FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_INFO* list, uint32_t* count);
/* Like FT_GetDeviceInfoList, but copies at most `capacity` records; *count
 * (may be null) receives the number of listed devices, which can exceed
 * capacity when the list grew since the caller last counted it. */
FT_API FT_STATUS FT_GetDeviceInfoListEx(FT_DEVICE_INFO* list, uint32_t capacity, uint32_t* count);
FT_API FT_STATUS FT_Create(void* arg, uint32_t open_mode, FT_HANDLE* handle);
FT_API FT_STATUS FT_Close(FT_HANDLE handle);
FT_API FT_STATUS FT_GetVIDPID(FT_HANDLE handle, uint16_t* vid, uint16_t* pid);
/* Each data message's callback runs on its own short-lived detached thread.
 * A thread started just before FT_Close may still call the callback after
 * FT_Close has returned (and its FT_* calls on the closed handle then return
 * FT_INVALID_HANDLE), so `context` must stay valid beyond the close: pass a
 * value that a late call can recognise as stale (the JNI bridge passes a
 * connection number) rather than a pointer to something freed at close. */
FT_API FT_STATUS FT_SetNotificationCallback(FT_HANDLE handle, FT_NOTIFICATION_CALLBACK callback, void* context);
FT_API void FT_ClearNotificationCallback(FT_HANDLE handle);
FT_API FT_STATUS FT_ReadPipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                             FT_PIPE_ARG6 timeout_or_overlapped);
FT_API FT_STATUS FT_WritePipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, FT_PIPE_ARG6 timeout_or_overlapped);

#if !defined(_WIN32)
FT_API FT_STATUS FT_SetTransferParams(FT_TRANSFER_CONF* conf, uint32_t fifo_id);
FT_API uint32_t FT_SetDebug(FILE* stream, uint32_t level);
/* The chip's firmware version: the FT600/FT601 revision read at open, or the
 * FT603's version text as major << 24 | minor << 16 | patch. */
FT_API FT_STATUS FT_GetFirmwareVersion(FT_HANDLE handle, uint32_t* version);
/* Reads the chip configuration record (FT600/FT601: FT_CHIP_CONFIG_SIZE_600,
 * FT603: FT_CHIP_CONFIG_SIZE_603 bytes) into buffer, which has room for
 * capacity bytes; *length (may be null) receives the record's size.  A null
 * buffer with capacity 0 only asks for the size. */
FT_API FT_STATUS FT_GetChipConfigurationEx(FT_HANDLE handle, void* buffer, uint32_t capacity, uint32_t* length);
#endif

/* Streaming mode (FT600/FT601 of revision 0x106 and later).
 *
 * In streaming mode the chip runs an IN pipe without transfer sessions: no
 * start-session command precedes a transfer on a streaming pipe, and each
 * transfer should be a whole multiple of the streaming size.  FT_SetStreamPipe
 * turns it on for one pipe (pipe_id, when both all_write and all_read are 0),
 * for every OUT pipe (all_write) and/or every IN pipe (all_read) of the
 * device, with `stream_size` bytes as the streaming size (0: the pipe's
 * configured streaming size).  FT_ClearStreamPipe turns it off the same way:
 * the library sends the chip a stop-session command for each pipe (ending its
 * streaming session), and later transfers on it are preceded by their
 * start-session command again.  With several pipes, the pipes before one
 * whose command failed keep their new state.
 * Neither may be called while a transfer is in flight on an affected pipe.
 * Blocks for the chip's command (at most the 1000 ms command time-out).
 * Statuses: FT_OK; FT_INVALID_HANDLE; FT_INVALID_PARAMETER (no such pipe);
 * FT_NOT_SUPPORTED (a revision-A FT600/FT601, or an FT603, which sends no
 * session commands at all); FT_IO_ERROR or FT_DEVICE_NOT_CONNECTED when the
 * command fails. */
FT_API FT_STATUS FT_SetStreamPipe(FT_HANDLE handle, uint32_t all_write, uint32_t all_read, uint8_t pipe_id,
                                  uint32_t stream_size);
FT_API FT_STATUS FT_ClearStreamPipe(FT_HANDLE handle, uint32_t all_write, uint32_t all_read, uint8_t pipe_id);

/* Asynchronous transfers.
 *
 * An FT_OVERLAPPED record describes one transfer at a time.  Give it its
 * library state with FT_InitializeOverlapped, start a transfer with
 * FT_ReadPipeAsync or FT_WritePipeAsync (FT_IO_PENDING: started), then wait
 * for it, poll it or cancel it; release the record with FT_ReleaseOverlapped
 * once no transfer of it is in flight.  One thread can keep several records in
 * flight on one pipe: the transfers of a pipe are carried out, and complete,
 * in the order they were started.  The buffer must stay valid until the
 * transfer has completed (FT_GetOverlappedResult returned a status other
 * than FT_IO_INCOMPLETE).  Different records may be used from different
 * threads; one record is used by one thread at a time.
 *
 * FT_Close and an unplugged device end every transfer in flight: it
 * completes with FT_OPERATION_ABORTED (close) or FT_DEVICE_NOT_CONNECTED
 * (unplug), with the bytes that were moved counted in *transferred.  The
 * record stays valid after FT_Close: its result can still be fetched and it
 * must still be released.  A transfer does not time out by itself; cancel it
 * to end it.
 *
 * On FT600/FT601 pipes that are not streaming, each transfer's start-session
 * command is sent as the transfer starts: with several in flight the chip
 * receives the commands in the order of the transfers, and a transfer's data
 * follows its own command and the data of the transfers started before it.
 * A transfer larger than the library's piece size moves in pieces, like
 * FT_ReadPipe; a read ends at the first short packet.  A cancelled transfer
 * may complete before transfers started ahead of it; bytes always arrive in
 * start order.
 *
 * Threads (Linux and macOS): the transfers run on libusb's asynchronous
 * transfers and complete on the library's event thread, which never calls
 * back into the caller; FT_GetOverlappedResult with wait blocks only the
 * calling thread.  FT_Close cancels every transfer in flight on the handle
 * and returns only after each of them has completed, so the library no
 * longer touches their buffers; FT_GetOverlappedResult and
 * FT_ReleaseOverlapped need no open handle (a closed one is accepted). */
typedef struct _FT_OVERLAPPED {
    void* internal;       /* the library's; set by FT_InitializeOverlapped */
    void* context;        /* the caller's own; never read or written by the library */
    uint32_t reserved[4]; /* zero */
} FT_OVERLAPPED;

/* Gives `overlapped` its library state (an event on Windows).  Does not block.
 * FT_OK; FT_INVALID_HANDLE; FT_INVALID_PARAMETER (null record);
 * FT_INSUFFICIENT_RESOURCES. */
FT_API FT_STATUS FT_InitializeOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped);
/* Frees what FT_InitializeOverlapped set up; also after FT_Close of the
 * handle.  FT_BUSY while a transfer of the record is still in flight (cancel
 * it and fetch its result first).  Does not block. */
FT_API FT_STATUS FT_ReleaseOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped);
/* Start a transfer on an IN (read) or OUT (write) pipe.  Does not block for
 * the transfer.  FT_IO_PENDING: started, complete it with
 * FT_GetOverlappedResult; FT_INVALID_HANDLE; FT_INVALID_PARAMETER (no such
 * pipe, null or uninitialised record, or a record with a transfer in flight);
 * FT_INVALID_ARGS (null buffer or zero length); FT_INSUFFICIENT_RESOURCES;
 * FT_DEVICE_NOT_CONNECTED. */
FT_API FT_STATUS FT_ReadPipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                  FT_OVERLAPPED* overlapped);
FT_API FT_STATUS FT_WritePipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                   FT_OVERLAPPED* overlapped);
/* The outcome of the record's transfer.  With wait != 0 blocks until it has
 * completed; with wait == 0 returns FT_IO_INCOMPLETE while it is in flight.
 * *transferred (may be null) receives the bytes moved, also on failure.
 * Statuses: FT_OK; FT_IO_INCOMPLETE; FT_OPERATION_ABORTED (cancelled or
 * closed); FT_DEVICE_NOT_CONNECTED; FT_IO_ERROR and the other transfer
 * statuses; FT_INVALID_PARAMETER (no transfer was started on the record). */
FT_API FT_STATUS FT_GetOverlappedResult(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                                        uint32_t wait);
/* Cancels the record's transfer if it is still in flight; it then completes
 * with FT_OPERATION_ABORTED (keeping what it moved).  Does not wait for the
 * completion: fetch it with FT_GetOverlappedResult.  FT_OK also when the
 * transfer had already completed. */
FT_API FT_STATUS FT_CancelOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped);
/* Cancels every transfer in flight on the pipe, synchronous or asynchronous. */
FT_API FT_STATUS FT_AbortPipe(FT_HANDLE handle, uint8_t pipe_id);
/* Windows: the FT60x driver carries out the asynchronous transfers, one
 * overlapped pipe request each, completes them in order and signals the
 * record's event; no thread of the library is involved.  FT_Close cancels
 * each one still in flight and waits for the driver to complete it.
 * FT_AbortPipe cancels the pipe's synchronous and asynchronous transfers, but
 * not one that FT_ReadPipe / FT_WritePipe started with the caller's own
 * OVERLAPPED.  FT_SetStreamPipe and FT_ClearStreamPipe return
 * FT_NOT_SUPPORTED: the driver has no request for the streaming mode. */

/* Sizes of the chip configuration records, and the fields of the FT600/FT601
 * record the library interprets (little-endian). */
enum {
    FT_CHIP_CONFIG_SIZE_600 = 152,
    FT_CHIP_CONFIG_SIZE_603 = 428,
    FT_CHIP_CONFIG_600_FIFO_MODE = 138,        /* u8: 0 245 mode, 1 600 mode */
    FT_CHIP_CONFIG_600_CHANNEL_CONFIG = 139,   /* u8: 0 four, 1 two, 2 one, 3 one OUT, 4 one IN */
    FT_CHIP_CONFIG_600_OPTIONAL_FEATURES = 140 /* u16 */
};

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(FT_PIPE_TRANSFER_CONF) == 20, "FT_PIPE_TRANSFER_CONF is 20 bytes");
static_assert(offsetof(FT_PIPE_TRANSFER_CONF, urb_count) == 8);
static_assert(offsetof(FT_PIPE_TRANSFER_CONF, urb_buffer_count) == 10);
static_assert(offsetof(FT_PIPE_TRANSFER_CONF, urb_buffer_size) == 12);
static_assert(offsetof(FT_PIPE_TRANSFER_CONF, streaming_size) == 16);
static_assert(sizeof(FT_TRANSFER_CONF) == 56, "_FT_TRANSFER_CONF is 56 bytes");
static_assert(offsetof(FT_TRANSFER_CONF, pipe_conf) == 4);
static_assert(offsetof(FT_TRANSFER_CONF, stop_reading_on_urb_underrun) == 44);
static_assert(offsetof(FT_TRANSFER_CONF, single_channel_mode) == 48);
static_assert(offsetof(FT_TRANSFER_CONF, no_epc_flush) == 52);
static_assert(sizeof(void*) != 8 || sizeof(FT_DEVICE_INFO) == 72, "FT_DEVICE_INFO is 72 bytes on 64-bit hosts");
static_assert(offsetof(FT_DEVICE_INFO, loc_id) == 12);
static_assert(offsetof(FT_DEVICE_INFO, serial_number) == 16);
static_assert(offsetof(FT_DEVICE_INFO, description) == 32);
static_assert(offsetof(FT_DEVICE_INFO, handle) == 64);
static_assert(offsetof(FT_OVERLAPPED, context) == sizeof(void*));
static_assert(offsetof(FT_OVERLAPPED, reserved) == 2 * sizeof(void*));
static_assert(sizeof(FT_OVERLAPPED) == 2 * sizeof(void*) + 16, "FT_OVERLAPPED is two pointers and 16 bytes");
#endif

#endif /* FIFOLYNX_D3ER_API_H */
