/* stream_loop LOCATION BYTES BLOCK DEPTH: the C asynchronous path that the
 * Java device API's streams are measured against (bench/java/JavaApiBench.java
 * runs it on the same chip, round by round).  Loops BYTES through a looping
 * FT601: first DEPTH writes of BLOCK bytes in flight on pipe 0x02 until all
 * are written, then DEPTH reads on pipe 0x82 until all are back (a chip that
 * serves one session at a time needs them apart); prints the seconds of the
 * writes and of the reads. */
#include <d3er_api.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Keeps `depth` transfers in flight until `bytes` have moved; 0 on success. */
static int run(FT_HANDLE handle, uint8_t pipe, int write, unsigned long long bytes, uint32_t block, int depth) {
    FT_OVERLAPPED* records = calloc((size_t)depth, sizeof *records);
    uint8_t* buffers = malloc((size_t)depth * block);
    int* busy = calloc((size_t)depth, sizeof *busy);
    int failed = !records || !buffers || !busy;
    unsigned long long started = 0, done = 0;
    for (int i = 0; i < depth && !failed; i++) failed = FT_InitializeOverlapped(handle, &records[i]) != FT_OK;
    for (int i = 0; !failed && done < bytes; i = (i + 1) % depth) {
        if (busy[i]) {
            uint32_t moved = 0;
            if (FT_GetOverlappedResult(handle, &records[i], &moved, 1) != FT_OK) failed = 1;
            done += moved;
            busy[i] = 0;
        }
        if (!failed && started < bytes) {
            FT_STATUS s = write ? FT_WritePipeAsync(handle, pipe, buffers + (size_t)i * block, block, &records[i])
                                : FT_ReadPipeAsync(handle, pipe, buffers + (size_t)i * block, block, &records[i]);
            if (s != FT_IO_PENDING) failed = 1;
            busy[i] = 1;
            started += block;
        }
    }
    for (int i = 0; i < depth; i++) {
        uint32_t moved;
        if (records && busy && busy[i]) FT_GetOverlappedResult(handle, &records[i], &moved, 1);
        if (records && records[i].internal) FT_ReleaseOverlapped(handle, &records[i]);
    }
    free(records);
    free(buffers);
    free(busy);
    return failed;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s LOCATION BYTES BLOCK DEPTH\n", argv[0]);
        return 2;
    }
    unsigned long long bytes = strtoull(argv[2], NULL, 0);
    uint32_t block = (uint32_t)strtoul(argv[3], NULL, 0);
    int depth = atoi(argv[4]);
    FT_HANDLE handle = NULL;
    FT_STATUS s = FT_Create((void*)(uintptr_t)strtoul(argv[1], NULL, 0), FT_OPEN_BY_LOCATION, &handle);
    if (s != FT_OK) {
        fprintf(stderr, "FT_Create: %s\n", FT_StatusString(s));
        return 1;
    }
    double t0 = now();
    int failed = run(handle, 0x02, 1, bytes, block, depth);
    double t1 = now();
    failed = failed || run(handle, 0x82, 0, bytes, block, depth);
    double t2 = now();
    FT_Close(handle);
    if (failed) {
        fprintf(stderr, "a transfer failed\n");
        return 1;
    }
    printf("%.6f %.6f\n", t1 - t0, t2 - t1);
    return 0;
}
