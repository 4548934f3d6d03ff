/* A program that uses an installed libfifolynx: lists the FT60x devices,
   opens the first by its location id, reads its ids back and closes it. */
#include <d3er_api.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    uint32_t version = 0, count = 0;
    if (FT_GetLibraryVersion(&version) != FT_OK || FT_CreateDeviceInfoList(&count) != FT_OK) {
        fprintf(stderr, "consumer: cannot list devices\n");
        return 1;
    }
    printf("devices: %u\n", (unsigned)count);
    if (count == 0) return 2;
    FT_DEVICE_INFO* list = calloc(count, sizeof *list);
    if (!list || FT_GetDeviceInfoList(list, &count) != FT_OK || count == 0) {
        fprintf(stderr, "consumer: cannot read the device list\n");
        free(list);
        return 1;
    }
    FT_HANDLE handle = NULL;
    FT_STATUS status = FT_Create((void*)(uintptr_t)list[0].loc_id, FT_OPEN_BY_LOCATION, &handle);
    printf("device 0: type %u, id %08x, location %#x\n", (unsigned)list[0].type, (unsigned)list[0].id,
           (unsigned)list[0].loc_id);
    free(list);
    if (status != FT_OK) {
        fprintf(stderr, "consumer: FT_Create failed with %u\n", (unsigned)status);
        return 1;
    }
    uint16_t vid = 0, pid = 0;
    status = FT_GetVIDPID(handle, &vid, &pid);
    FT_Close(handle);
    if (status != FT_OK) return 1;
    printf("opened %04x:%04x\n", vid, pid);
    return 0;
}
