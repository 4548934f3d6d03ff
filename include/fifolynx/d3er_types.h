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
