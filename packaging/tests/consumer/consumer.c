/* Lists the FT60x devices, opens the first, writes a block to FIFO channel 0
   (OUT pipe 0x02), reads it back from the same channel (IN pipe 0x82) and
   closes.  The read-back needs a chip that loops channel 0 back, such as
       fifolynx-emulate --device ft601,loopback -- ./consumer
   Build: cc consumer.c $(pkg-config --cflags --libs fifolynx) -o consumer
   Exit status: 0 ok, 1 an FT_* call failed, 2 no device, 3 other bytes came back. */
#include <d3er_api.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(call)                                                       \
    do {                                                                  \
        FT_STATUS status_ = (call);                                       \
        if (status_ != FT_OK) {                                           \
            fprintf(stderr, "%s: %s\n", #call, FT_StatusString(status_)); \
            exit(1);                                                      \
        }                                                                 \
    } while (0)

int main(void) {
    uint32_t count = 0;
    CHECK(FT_CreateDeviceInfoList(&count)); /* rescans the bus */
    printf("devices: %u\n", (unsigned)count);
    if (count == 0) return 2;
    FT_DEVICE_INFO* list = calloc(count, sizeof *list); /* room for count records */
    if (!list) return 1;
    CHECK(FT_GetDeviceInfoListEx(list, count, &count));
    /* An FT601 is listed with type 600 until it has been opened. */
    printf("device 0: type %u, id %08x, location %#x\n", (unsigned)list[0].type, (unsigned)list[0].id,
           (unsigned)list[0].loc_id);
    FT_HANDLE handle = NULL;
    CHECK(FT_Create((void*)(uintptr_t)list[0].loc_id, FT_OPEN_BY_LOCATION, &handle));
    free(list);

    uint16_t vid = 0, pid = 0;
    CHECK(FT_GetVIDPID(handle, &vid, &pid));
    printf("opened %04x:%04x\n", vid, pid);

    static uint8_t out[4096], in[4096];
    for (size_t i = 0; i < sizeof out; ++i) out[i] = (uint8_t)(i * 7 + 1);
    uint32_t written = 0, got = 0;
    /* Time-outs in ms; a read ends when all bytes asked for have arrived. */
    CHECK(FT_WritePipe(handle, 0x02, out, sizeof out, &written, 2000));
    CHECK(FT_ReadPipe(handle, 0x82, in, sizeof in, &got, 2000));
    CHECK(FT_Close(handle));
    printf("wrote %u bytes to 0x02, read %u back from 0x82\n", (unsigned)written, (unsigned)got);
    if (got != sizeof in || memcmp(out, in, sizeof in) != 0) return 3;
    printf("loopback ok\n");
    return 0;
}
