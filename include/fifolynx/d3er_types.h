/*
 * The vocabulary of the D3ER device interface: the status codes, the open
 * modes, device types and flags, the log levels and the records that cross
 * the interface, with their layouts checked by static_assert at the bottom
 * of this file.  d3er_api.h declares the FT_* functions over these types; a
 * part of the library that only speaks about devices, statuses and records
 * includes this header alone.
 */
#ifndef FIFOLYNX_D3ER_TYPES_H
#define FIFOLYNX_D3ER_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of every function: FT_OK (0) or one of the codes below. */
typedef uint32_t FT_STATUS;
/* An open device, from FT_Create until FT_Close; opaque to callers. */
typedef void* FT_HANDLE;

enum {
    /* Success. */
    FT_OK = 0,
    /* A null handle, one that is not open (or no longer: closed), a device
     * that is no longer listed, or FT_Create without an output location. */
    FT_INVALID_HANDLE = 1,
    /* FT_Create: no listed device matches.  FT_Close: the handle is not open. */
    FT_DEVICE_NOT_FOUND = 2,
    /* FT_Create: the device was found but could not be set up (interfaces
     * taken by another program, chip configuration unreadable, ...). */
    FT_DEVICE_NOT_OPENED = 3,
    /* A USB transfer stalled or overflowed (a transfer error on the bus ends
     * a pipe transfer with FT_OPERATION_ABORTED instead). */
    FT_IO_ERROR = 4,
    /* Out of memory, or a resource of the system could not be created. */
    FT_INSUFFICIENT_RESOURCES = 5,
    /* A null output array or count, a bad open mode or text, a pipe id that
     * the device does not have, a bad transfer configuration. */
    FT_INVALID_PARAMETER = 6,
    /* A null buffer or a zero length (FT_ReadPipeAsync, FT_WritePipeAsync;
     * on Windows also FT_ReadPipe, FT_WritePipe and missing outputs). */
    FT_INVALID_ARGS = 16,
    /* The operation does not exist for this device (type or revision). */
    FT_NOT_SUPPORTED = 17,
    /* Windows: no more devices of the driver. */
    FT_NO_MORE_ITEMS = 18,
    /* A transfer did not end within its time-out; *transferred holds what
     * was moved before. */
    FT_TIMEOUT = 19,
    /* A transfer was cancelled (FT_Close, FT_AbortPipe, FT_CancelOverlapped)
     * or failed: a transfer error on the bus (such as a protocol error), which
     * the host's USB stack reports as an I/O error; *transferred holds what
     * was moved before. */
    FT_OPERATION_ABORTED = 20,
    /* Windows: a pipe id of the driver's own session or notification endpoint. */
    FT_RESERVED_PIPE = 21,
    /* An asynchronous transfer was started and has not completed. */
    FT_IO_PENDING = 24,
    /* FT_GetOverlappedResult without waiting, or FT_GetOverlappedResultTimeout
     * whose time ran out: the transfer is still in flight (*transferred 0). */
    FT_IO_INCOMPLETE = 25,
    /* Windows: the driver reported end of file. */
    FT_HANDLE_EOF = 26,
    /* In use: FT_ReleaseOverlapped of a record with a transfer in flight;
     * on Windows, FT_Close from the handle's own notification callback. */
    FT_BUSY = 27,
    /* Windows: the system ran out of a resource the driver needs. */
    FT_NO_SYSTEM_RESOURCES = 28,
    /* The device went away (unplugged) while it was open.  Only FT_Close
     * is left to do with the handle. */
    FT_DEVICE_NOT_CONNECTED = 30,
    /* The session could not be created (libusb failed to initialise), or an
     * error that has no code of its own. */
    FT_OTHER_ERROR = 32
};

/* Open modes of FT_Create: what its first argument is.  When several bits
 * are set, the first of 16, 1, 2, 4 that is set wins (Windows: 1, 2, 16, 4). */
enum {
    FT_OPEN_BY_SERIAL_NUMBER = 1, /* const char*: the serial number, 1 to 32 characters */
    FT_OPEN_BY_DESCRIPTION = 2,   /* const char*: the description (product string), 1 to 32 characters */
    FT_OPEN_BY_LOCATION = 4,      /* a location id (FT_DEVICE_INFO.loc_id) carried in the pointer */
    FT_OPEN_BY_INDEX = 16         /* a position in the device list carried in the pointer */
};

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

/* Device list record: 72 bytes as callers see it (on 64-bit hosts). */
typedef struct _FT_DEVICE_INFO {
    uint32_t flags;         /* FT_FLAGS_OPENED (by this process), FT_FLAGS_HISPEED or FT_FLAGS_SUPERSPEED (the link) */
    uint32_t type;          /* FT_DEVICE_600, _601, _603 (an FT601 says 600 until opened), FT_DEVICE_UNKNOWN */
    uint32_t id;            /* vendor id << 16 | product id */
    uint32_t loc_id;        /* bus << 8 | address on Linux and macOS: FT_Create's argument for FT_OPEN_BY_LOCATION */
    char serial_number[16]; /* NUL-terminated only when shorter than 16 characters */
    char description[32];   /* the product string, NUL-terminated */
    FT_HANDLE handle;       /* the handle while this process has the device open, else null */
} FT_DEVICE_INFO;

/* Transfer configuration of one pipe (see FT_SetTransferParams).  The urb_*
 * fields get defaults (urb_count 8 and urb_buffer_count 256 when 0 or 1,
 * urb_buffer_size 32768 when below 512) and change nothing on the
 * synchronous paths; streaming_size (0: 0x40000000) is the streaming size
 * that FT_SetStreamPipe uses when it is given 0. */
typedef struct _FT_PIPE_TRANSFER_CONF {
    uint32_t pipe_not_used;            /* non-zero: the pipe is not set up (the device has no such pipe) */
    uint32_t non_thread_safe_transfer; /* non-zero: transfers of the pipe are not serialised by its lock */
    uint8_t urb_count;
    uint8_t reserved;
    uint16_t urb_buffer_count;
    uint32_t urb_buffer_size;
    uint32_t streaming_size;
} FT_PIPE_TRANSFER_CONF;

/* Transfer configuration of one FIFO channel (FT_SetTransferParams). */
typedef struct _FT_TRANSFER_CONF {
    uint16_t wStructSize; /* must be 56 */
    uint16_t reserved;
    FT_PIPE_TRANSFER_CONF pipe_conf[2];    /* [0] IN pipe, [1] OUT pipe */
    uint32_t stop_reading_on_urb_underrun; /* accepted; changes nothing on the synchronous paths */
    uint32_t single_channel_mode;          /* FT603, channel 0's record: non-zero selects its single-channel mode */
    uint32_t no_epc_flush;                 /* 0: the chip's buffer of an IN pipe is flushed when the pipe is set up */
} FT_TRANSFER_CONF;

typedef enum _E_FT_NOTIFICATION_CALLBACK_TYPE {
    E_FT_NOTIFICATION_CALLBACK_TYPE_DATA = 0,
    E_FT_NOTIFICATION_CALLBACK_TYPE_GPIO = 1
} E_FT_NOTIFICATION_CALLBACK_TYPE;

typedef struct _FT_NOTIFICATION_INFO {
    uint32_t data_length; /* bytes waiting */
    uint8_t ep_addr;      /* on this IN pipe: the pipe id to read them from */
} FT_NOTIFICATION_INFO;

typedef struct _FT_GPIO_NOTIFICATION_INFO {
    uint32_t gpio0; /* level of GPIO 0, 0 or 1 */
    uint32_t gpio1; /* level of GPIO 1, 0 or 1 */
} FT_GPIO_NOTIFICATION_INFO;

/* Called when the device has data waiting on an IN pipe: type
 * E_FT_NOTIFICATION_CALLBACK_TYPE_DATA with an FT_NOTIFICATION_INFO (the
 * byte count and the pipe id to read from).  Windows also calls it with
 * E_FT_NOTIFICATION_CALLBACK_TYPE_GPIO and an FT_GPIO_NOTIFICATION_INFO;
 * ignore the types you do not handle.  `info` belongs to the library and is
 * valid only while the callback runs. */
typedef void (*FT_NOTIFICATION_CALLBACK)(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info);

/* The record of one asynchronous transfer (see "Asynchronous transfers" in
 * d3er_api.h). */
typedef struct _FT_OVERLAPPED {
    void* internal;       /* the library's; set by FT_InitializeOverlapped */
    void* context;        /* the caller's own; never read or written by the library */
    uint32_t reserved[4]; /* zero */
} FT_OVERLAPPED;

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

#endif /* FIFOLYNX_D3ER_TYPES_H */
