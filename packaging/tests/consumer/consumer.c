/* A complete C program on libfifolynx: lists the FT60x devices, opens the
   first by its location id, writes a block to the OUT pipe of FIFO channel 0
   (0x02), reads it back from the IN pipe of the same channel (0x82),
   compares, and closes.  The read-back needs a chip whose FIFO side loops
   channel 0 back, such as the emulator's:
       fifolynx-emulate --device ft601,loopback -- ./consumer
   Build:  cc consumer.c $(pkg-config --cflags --libs fifolynx)
   Exit status: 0 ok, 1 an FT_* call failed, 2 no device, 3 the bytes read
   back differ. */
#include <d3er_api.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BLOCK = 4096, TIMEOUT_MS = 2000 };

static int failed(const char* call, FT_STATUS status) {
    fprintf(stderr, "consumer: %s failed with status %u\n", call, (unsigned)status);
    return 1;
}

int main(void) {
    uint32_t version = 0, count = 0;
    FT_STATUS status = FT_GetLibraryVersion(&version);
    if (status != FT_OK) return failed("FT_GetLibraryVersion", status);
    /* Rescans the bus and counts the FT60x devices. */
    status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) return failed("FT_CreateDeviceInfoList", status);
    printf("devices: %u\n", (unsigned)count);
    if (count == 0) return 2;

    /* The array needs room for the count just reported. */
    FT_DEVICE_INFO* list = calloc(count, sizeof *list);
    if (!list) return 1;
    status = FT_GetDeviceInfoList(list, &count);
    if (status != FT_OK || count == 0) {
        free(list);
        return status != FT_OK ? failed("FT_GetDeviceInfoList", status) : 2;
    }
    /* An FT601 is listed with type 600 until it has been opened once. */
    printf("device 0: type %u, id %08x, location %#x\n", (unsigned)list[0].type, (unsigned)list[0].id,
           (unsigned)list[0].loc_id);
    FT_HANDLE handle = NULL;
    status = FT_Create((void*)(uintptr_t)list[0].loc_id, FT_OPEN_BY_LOCATION, &handle);
    free(list);
    if (status != FT_OK) return failed("FT_Create", status);

    uint16_t vid = 0, pid = 0;
    status = FT_GetVIDPID(handle, &vid, &pid);
    if (status != FT_OK) {
        FT_Close(handle);
        return failed("FT_GetVIDPID", status);
    }
    printf("opened %04x:%04x\n", vid, pid);

    static uint8_t out[BLOCK], in[BLOCK];
    for (size_t i = 0; i < BLOCK; ++i) out[i] = (uint8_t)(i * 7 + 1);
    uint32_t written = 0, got = 0;
    status = FT_WritePipe(handle, 0x02, out, BLOCK, &written, TIMEOUT_MS);
    if (status != FT_OK) {
        FT_Close(handle);
        return failed("FT_WritePipe", status);
    }
    /* One read of the whole count; it ends when the count has arrived or at
       the time-out (FT_TIMEOUT, with the bytes that did arrive in got). */
    status = FT_ReadPipe(handle, 0x82, in, BLOCK, &got, TIMEOUT_MS);
    FT_Close(handle);
    if (status != FT_OK) return failed("FT_ReadPipe", status);
    printf("wrote %u bytes to 0x02, read %u back from 0x82\n", (unsigned)written, (unsigned)got);
    if (written != BLOCK || got != BLOCK || memcmp(out, in, BLOCK) != 0) {
        fprintf(stderr, "consumer: the bytes read back differ from those written\n");
        return 3;
    }
    printf("loopback ok\n");
    return 0;
}
