/*
 * The D3ER device interface: flat C-linkage FT_* functions over the status
 * codes and records of d3er_types.h.  The Linux and macOS builds implement
 * it on libusb (vezari3do/), the Windows build on the FT60x kernel driver
 * (windriver/).  Record layouts are part of the interface and are checked by
 * static_assert in d3er_types.h.
 *
 * Using it
 *
 *   FT_CreateDeviceInfoList(&count)       rescan the bus, count the devices
 *   FT_GetDeviceInfoList(list, &count)    copy the list (room for count records)
 *   FT_Create(arg, mode, &handle)         open one (by location, index, serial, description)
 *   FT_SetNotificationCallback(...)       optional: be told when data waits
 *   FT_WritePipe / FT_ReadPipe            move data; FT_GetVIDPID, ...
 *   FT_Close(handle)
 *
 * Every function returns a status (FT_OK is 0; d3er_types.h lists the codes)
 * and writes its results through its output pointers, on success only unless
 * a function says otherwise; none throws or aborts.  On Linux and macOS the
 * first call that needs the library's session creates it: libusb is
 * initialised, its event thread starts and the bus is scanned.  The session
 * lives until the library is unloaded (or the process exits), which closes
 * every handle still open, stops the library's threads and ends libusb.
 * Once a notification callback has been called, or the bridge's openPort has
 * run, the library stays loaded until the process exits (dlclose does
 * nothing then): a thread of the library that ran the callback may still be
 * in its code.  Unload it only when none of your threads is inside one of
 * its functions.
 *
 * Devices, pipes and channels
 *
 *   An FT600/FT601 has up to four FIFO channels.  Channel n has the OUT pipe
 *   0x02 + n (host to chip: 0x02, 0x03, 0x04, 0x05) and the IN pipe 0x82 + n
 *   (chip to host: 0x82, 0x83, 0x84, 0x85); how many exist is the chip's
 *   channel configuration, read at open (FT_CHIP_CONFIG_600_CHANNEL_CONFIG).
 *   Pipes 0x01 and 0x81 are the library's own (session commands and
 *   notifications) and are not FIFO pipes.  An FT603 has no session or
 *   notification endpoints: its channel n uses pipes 0x01 + n and 0x81 + n.
 *
 *   A location id (FT_DEVICE_INFO.loc_id) is bus << 8 | device address on
 *   Linux and macOS (the driver's location on Windows); it stays the same
 *   while the device stays plugged in, and usually changes when it is
 *   plugged in again (a new device address).
 *
 *   A device is listed with the type its descriptors show.  The FT600 and the
 *   FT601 share their descriptors, so an FT601 is listed with type
 *   FT_DEVICE_600 until it is opened: FT_Create reads the chip's identity and
 *   from then on the list says FT_DEVICE_601 (also after FT_Close, until the
 *   device is unplugged).
 *
 * Threads
 *
 *   Every function may be called from any thread.  The device list and the
 *   opened handles are shared by all threads under one lock of the library.
 *   Transfers on different pipes run in parallel; on one pipe they run one at
 *   a time, in the order the pipe's lock was taken (unless the pipe was
 *   configured with non_thread_safe_transfer).  FT_SetDebug and
 *   FT_SetTransferParams set process-wide state: call them before other
 *   threads use the library.  A handle is not used after FT_Close: calls
 *   with it return FT_INVALID_HANDLE (so a late notification thread does no
 *   harm), unless a later FT_Create has returned the same address for a new
 *   open.
 *
 * Close and unplug
 *
 *   FT_Close cancels the transfers in flight on the handle (they return
 *   FT_OPERATION_ABORTED with what they had moved), waits until every call
 *   that is using the handle has returned, ends the streaming mode of every
 *   pipe still streaming, then releases the device.  It never waits for a
 *   transfer's time-out.
 *
 *   When an open device is unplugged, its transfers fail with
 *   FT_DEVICE_NOT_CONNECTED (also those in flight), and it leaves the device
 *   list (at the latest at the next rescan: FT_CreateDeviceInfoList,
 *   FT_Create); from then on FT_GetVIDPID and FT_SetNotificationCallback
 *   return FT_INVALID_HANDLE.  The handle stays valid until FT_Close, which
 *   must still be called; it returns FT_OK.  Plugged in again, the device is
 *   listed anew and must be opened again.
 */
#ifndef FIFOLYNX_D3ER_API_H
#define FIFOLYNX_D3ER_API_H

#include "d3er_types.h"
#include "fifolynx_version.h"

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

/* A text for a status: its name and what it means, such as
 * "FT_TIMEOUT: the transfer did not end within its time-out"; "unknown
 * status" for a value that is not a status code.  The text is static and
 * never null.  Any thread; does not create the session. */
FT_API const char* FT_StatusString(FT_STATUS status);

/* The version of the fifolynx library that is loaded, "MAJOR.MINOR.PATCH"
 * (FIFOLYNX_VERSION_STRING is the version of these headers).  The text is
 * static and never null.  Any thread; does not create the session. */
FT_API const char* fifolynx_version(void);

/* The version of the library underneath: on Linux and macOS libusb's, as
 * major << 24 | minor << 16 | micro (libusb 1.0.26: 0x0100001A); on Windows
 * the driver-access layer's.  Does not create the session.
 * FT_OK; FT_INVALID_PARAMETER (null `version`). */
FT_API FT_STATUS FT_GetLibraryVersion(uint32_t* version);

/* Rescans the bus and stores the number of listed FT60x devices in *count.
 * Devices whose node this user may not open are not listed (see the udev
 * rule).  Blocks for the scan: a few control requests per newly attached
 * device.  FT_OK; FT_INVALID_PARAMETER (null `count`); FT_OTHER_ERROR (no
 * session: libusb could not be initialised). */
FT_API FT_STATUS FT_CreateDeviceInfoList(uint32_t* count);

/* Copies the device list into `list`, one FT_DEVICE_INFO per device, in list
 * order, without a rescan; *count (may be null) receives the number of
 * records.  `list` must have room for the count FT_CreateDeviceInfoList last
 * reported; nothing checks that: another thread's rescan can grow the list
 * in between, so prefer FT_GetDeviceInfoListEx.  FT_OK; FT_INVALID_PARAMETER
 * (null `list`); FT_OTHER_ERROR (no session). */
FT_API FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_INFO* list, uint32_t* count);
/* Like FT_GetDeviceInfoList, but copies at most `capacity` records; *count
 * (may be null) receives the number of listed devices, which can exceed
 * capacity when the list grew since the caller last counted it. */
FT_API FT_STATUS FT_GetDeviceInfoListEx(FT_DEVICE_INFO* list, uint32_t capacity, uint32_t* count);

/* Rescans the bus and opens one listed device; `arg` is read as `open_mode`
 * says (FT_OPEN_BY_*): a location id or an index cast to a pointer
 * ((void*)(uintptr_t)loc_id), or a NUL-terminated text compared in full with
 * the listed serial numbers or descriptions; the first device in list order
 * that matches is opened.  The open claims the device's interfaces, reads
 * its chip configuration, sets up its pipes with the transfer configuration
 * of FT_SetTransferParams (or the defaults) and starts its notification
 * request.  A device that is already open (in this process or another)
 * cannot be opened again.  *handle is set to null first and to the new
 * handle on success.  Blocks for the set-up: a series of control requests
 * and session commands of at most 1000 ms each.
 * FT_OK; FT_INVALID_HANDLE (null `handle`); FT_INVALID_PARAMETER (no known
 * mode bit, a text that is null, empty or longer than 32 characters);
 * FT_DEVICE_NOT_FOUND (nothing matches); FT_DEVICE_NOT_OPENED (the set-up
 * failed: nothing stays open); FT_OTHER_ERROR (no session). */
FT_API FT_STATUS FT_Create(void* arg, uint32_t open_mode, FT_HANDLE* handle);

/* Closes the handle: cancels its transfers in flight and its notification
 * request, waits until every call on it has returned (but not for a
 * callback thread already started, see FT_SetNotificationCallback), ends
 * the streaming mode of every pipe still streaming (the stop-session
 * command FT_ClearStreamPipe sends), releases the interfaces and closes the
 * device.  A stop-session command that fails is logged and the close goes
 * on.  The session's teardown at process exit does the same for every
 * handle still open.  Afterwards calls with the
 * handle return FT_INVALID_HANDLE, and so does a second FT_Close on Windows
 * (FT_DEVICE_NOT_FOUND on Linux and macOS).
 * Blocks for the cancellations and for the stop-session commands (all of
 * them together at most the 1000 ms command time-out), never for a
 * transfer's time-out.  On Windows
 * it must not be called from the handle's own notification callback
 * (FT_BUSY).
 * FT_OK (also for an unplugged device); FT_DEVICE_NOT_FOUND (not an open
 * handle; Windows: FT_INVALID_HANDLE). */
FT_API FT_STATUS FT_Close(FT_HANDLE handle);

/* The USB vendor and product ids of the open device (0x0403 and 0x601F for
 * an FT601).  FT_OK; FT_INVALID_PARAMETER (null `vid` or `pid`);
 * FT_INVALID_HANDLE (not open, or the device is no longer listed because it
 * was unplugged). */
FT_API FT_STATUS FT_GetVIDPID(FT_HANDLE handle, uint16_t* vid, uint16_t* pid);

/* Registers `callback` with `context` for the device's data notifications,
 * replacing an earlier pair; a null callback switches them off.  Without a
 * callback, notifications are taken and dropped.  The callback may call
 * FT_ReadPipe for the pipe and count it was given; after each notification
 * the library waits 100 ms before it listens for the next one (the data
 * itself can be read meanwhile).  The FT603 has no notification channel:
 * its callback is never called.  FT_OK; FT_INVALID_HANDLE (not open, or no
 * longer listed); FT_NOT_SUPPORTED (a device of unknown type).
 * Each data message's callback runs on its own short-lived detached thread.
 * A thread started just before FT_Close may still call the callback after
 * FT_Close has returned (and its FT_* calls on the closed handle then return
 * FT_INVALID_HANDLE), so `context` must stay valid beyond the close: pass a
 * value that a late call can recognise as stale (the JNI bridge passes a
 * connection number) rather than a pointer to something freed at close. */
FT_API FT_STATUS FT_SetNotificationCallback(FT_HANDLE handle, FT_NOTIFICATION_CALLBACK callback, void* context);
/* As FT_SetNotificationCallback(handle, NULL, NULL); nothing happens for a
 * handle that is not open.  A callback thread already started still runs. */
FT_API void FT_ClearNotificationCallback(FT_HANDLE handle);

/* One synchronous transfer: FT_ReadPipe reads up to `length` bytes from an
 * IN pipe (0x82 + channel) into `buffer`, FT_WritePipe writes `length` bytes
 * to an OUT pipe (0x02 + channel); see "Devices, pipes and channels" above
 * for the ids.  *transferred receives the bytes moved, also when the
 * transfer fails.  On an FT600/FT601 each transfer starts with a session
 * command to the chip for that count (not on a streaming pipe).  A read ends
 * when `length` bytes have arrived, when the chip sends a short packet, or at
 * the time-out; to read what a notification announced, ask for its
 * data_length.  Blocks until the transfer ends; a transfer on the same pipe
 * in another thread is waited for first.
 *
 * The sixth argument, on Linux and macOS: the time-out in milliseconds for
 * the whole transfer; 0 keeps the pipe's current one (5000 ms after open),
 * any other value becomes the pipe's time-out for this and later transfers.
 * On Windows: an optional OVERLAPPED record (null: the call waits); the
 * driver's time-out applies.
 *
 * FT_OK; FT_INVALID_HANDLE (null or not open); FT_INVALID_PARAMETER (no such
 * pipe on this device, null `transferred`, or a null buffer with a non-zero
 * length); FT_TIMEOUT; FT_IO_ERROR (stall, overflow);
 * FT_OPERATION_ABORTED (cancelled by FT_Close or FT_AbortPipe, or failed on
 * the bus: a transfer error, such as a protocol error, ends the transfer with
 * this status, not with FT_IO_ERROR);
 * FT_DEVICE_NOT_CONNECTED (unplugged); FT_OTHER_ERROR.  Windows also:
 * FT_RESERVED_PIPE (0x01, 0x81), FT_INVALID_ARGS (null buffer, zero length),
 * FT_IO_PENDING (started on an OVERLAPPED record). */
FT_API FT_STATUS FT_ReadPipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                             FT_PIPE_ARG6 timeout_or_overlapped);
FT_API FT_STATUS FT_WritePipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, FT_PIPE_ARG6 timeout_or_overlapped);

#if !defined(_WIN32)
/* Sets the transfer configuration of FIFO channel `fifo_id` (0 to 3; 4
 * counts as 0) for the next FT_Create only: the record is copied, every
 * FT_Create takes the configuration set so far (channels not set get the
 * defaults), and the open after it uses the defaults again.  conf->wStructSize
 * must be sizeof(FT_TRANSFER_CONF) (56).  Process-wide: call it right before
 * the FT_Create it is meant for, on the same thread.  FT_OK;
 * FT_INVALID_PARAMETER (null record, wrong wStructSize or channel). */
FT_API FT_STATUS FT_SetTransferParams(FT_TRANSFER_CONF* conf, uint32_t fifo_id);
/* Sets the library's log: messages up to `level` (FT_LOG_LEVEL: 1 errors,
 * 3 progress) are written to `stream` (null: standard output); level 0, the
 * default, writes nothing.  A stream other than stdout or stderr passes to
 * the library: it is closed when a later FT_SetDebug replaces it.  Call it
 * before other threads use the library.  Returns `level`. */
FT_API uint32_t FT_SetDebug(FILE* stream, uint32_t level);
/* The chip's firmware version: the FT600/FT601 revision read at open, or the
 * FT603's version text as major << 24 | minor << 16 | patch (one control
 * request, at most 1000 ms).  FT_OK; FT_INVALID_HANDLE; FT_INVALID_PARAMETER
 * (null `version`); FT_IO_ERROR (the FT603's request failed). */
FT_API FT_STATUS FT_GetFirmwareVersion(FT_HANDLE handle, uint32_t* version);
/* Reads the chip configuration record (FT600/FT601: FT_CHIP_CONFIG_SIZE_600,
 * FT603: FT_CHIP_CONFIG_SIZE_603 bytes) into buffer, which has room for
 * capacity bytes; *length (may be null) receives the record's size.  A null
 * buffer with capacity 0 only asks for the size.  Blocks for one control
 * request (at most 1000 ms).  FT_OK; FT_INVALID_HANDLE; FT_INVALID_PARAMETER
 * (capacity too small, or only the size asked for with a null `length`);
 * FT_IO_ERROR (the request failed, or the device was unplugged). */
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
 * Neither may be called while a transfer is in flight on an affected pipe
 * (the library stays sound if one is: that transfer keeps the mode it
 * started in, with or without its start-session command).  Threads may
 * switch different pipes of one handle at once; switches of the same pipe
 * are carried out one after another, so the pipe's mode is that of the last
 * command the chip took.  FT_Close ends the streaming mode of every pipe
 * still streaming.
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
 * must still be released.
 *
 * A transfer does not time out by itself: a read from a chip that never
 * sends, or a write to one that never takes the bytes, stays in flight until
 * it is cancelled (FT_CancelOverlapped, FT_AbortPipe), the device is closed
 * or unplugged.  FT_GetOverlappedResult with wait blocks for exactly that
 * long, that is for ever when nothing ends it.  To wait with a bound, use
 * FT_GetOverlappedResultTimeout, then cancel the transfer if it is still in
 * flight and fetch its outcome.
 *
 * A record belongs to the device of the handle it was initialised with.
 * Every function that uses an initialised record checks the handle it is
 * given against it: another device's handle is refused with FT_INVALID_PARAMETER, and the
 * record and its transfer are left as they were.  FT_GetOverlappedResult,
 * FT_GetOverlappedResultTimeout and FT_ReleaseOverlapped also take the
 * record's handle after FT_Close (the address is compared, the device is not
 * used) and a null handle.
 *
 * The byte count of a transfer is known once it has completed.  While it is
 * in flight, FT_GetOverlappedResult without wait and an expired
 * FT_GetOverlappedResultTimeout return FT_IO_INCOMPLETE with *transferred
 * set to 0, however many bytes have moved: the Windows driver reports a count
 * only at completion, and so does this library everywhere.  The buffer may
 * hold some of the bytes already; they are the caller's once the transfer has
 * completed, with the count of its final outcome.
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
 * back into the caller; FT_GetOverlappedResult with wait (and
 * FT_GetOverlappedResultTimeout) blocks only the calling thread.  FT_Close
 * cancels every transfer in flight on the handle and returns only after each
 * of them has completed, so the library no longer touches their buffers.
 *
 * The record, FT_OVERLAPPED, is in d3er_types.h. */

/* Gives `overlapped` its library state (an event on Windows) and makes it a
 * record of the handle's device.  Does not block.
 * FT_OK; FT_INVALID_HANDLE; FT_INVALID_PARAMETER (null record);
 * FT_INSUFFICIENT_RESOURCES. */
FT_API FT_STATUS FT_InitializeOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped);
/* Frees what FT_InitializeOverlapped set up; also after FT_Close of the
 * handle.  FT_OK; FT_BUSY while a transfer of the record is still in flight
 * (cancel it and fetch its result first); FT_INVALID_PARAMETER (null or
 * uninitialised record, or another device's handle).  Does not block. */
FT_API FT_STATUS FT_ReleaseOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped);
/* Start a transfer on an IN (read) or OUT (write) pipe.  Does not block for
 * the transfer.  FT_IO_PENDING: started, complete it with
 * FT_GetOverlappedResult; FT_INVALID_HANDLE; FT_INVALID_PARAMETER (no such
 * pipe, null or uninitialised record, a record of another device, or a
 * record with a transfer in flight); FT_INVALID_ARGS (null buffer or zero
 * length); FT_INSUFFICIENT_RESOURCES; FT_DEVICE_NOT_CONNECTED. */
FT_API FT_STATUS FT_ReadPipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                  FT_OVERLAPPED* overlapped);
FT_API FT_STATUS FT_WritePipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                   FT_OVERLAPPED* overlapped);
/* The outcome of the record's transfer.  With wait != 0 blocks until it has
 * completed, without a bound: a transfer that nothing ends never completes
 * (see above; FT_GetOverlappedResultTimeout bounds the wait).  With
 * wait == 0 returns FT_IO_INCOMPLETE, with *transferred 0, while it is in
 * flight.  Once it has completed, *transferred (may be null) receives the
 * bytes moved, also on failure, and every later call gives the same outcome.
 * Statuses: FT_OK; FT_IO_INCOMPLETE; FT_OPERATION_ABORTED (cancelled,
 * closed, or a transfer error on the bus); FT_DEVICE_NOT_CONNECTED;
 * FT_IO_ERROR (stall, overflow) and the other transfer statuses;
 * FT_INVALID_PARAMETER (null or uninitialised record, no transfer was
 * started on it, or another device's handle). */
FT_API FT_STATUS FT_GetOverlappedResult(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                                        uint32_t wait);
/* As FT_GetOverlappedResult with wait, but waits at most `timeout_ms`
 * milliseconds (0: does not wait, as without wait).  When the time is up
 * with the transfer still in flight it returns FT_IO_INCOMPLETE with
 * *transferred 0 and changes nothing: the transfer stays in flight, the
 * record stays valid, and the caller may wait again, poll, or cancel it and
 * then fetch its outcome.  FT_IO_INCOMPLETE is never a transfer's own outcome
 * (a transfer that timed out in the driver completes with FT_TIMEOUT), so it
 * always means that the wait expired.  A transfer that completes just as the
 * time runs out is reported with its outcome.  FT_Close or an unplug during
 * the wait ends it at once with the transfer's outcome
 * (FT_OPERATION_ABORTED, FT_DEVICE_NOT_CONNECTED).  Other statuses as
 * FT_GetOverlappedResult. */
FT_API FT_STATUS FT_GetOverlappedResultTimeout(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                                               uint32_t timeout_ms);
/* Cancels the record's transfer if it is still in flight; it then completes
 * with FT_OPERATION_ABORTED (keeping what it moved).  Does not wait for the
 * completion: fetch it with FT_GetOverlappedResult.  FT_OK also when the
 * transfer had already completed (also after FT_Close of the record's
 * handle); FT_INVALID_HANDLE (null handle); FT_INVALID_PARAMETER (null or
 * uninitialised record, no transfer was started on it, or another device's
 * handle: the transfer goes on). */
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* FIFOLYNX_D3ER_API_H */
