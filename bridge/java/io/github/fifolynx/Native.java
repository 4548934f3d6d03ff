package io.github.fifolynx;

import java.nio.ByteBuffer;

/**
 * The native methods of the device API (bridge/java_api.cpp).  Results that
 * carry a status and a count come packed in one long: status &lt;&lt; 32 |
 * count.  Handles and record sets are native addresses; the classes of this
 * package guard their lifetime.
 */
final class Native {
    static {
        // The class of the nine natives loads the one native library that
        // carries both APIs (from java.library.path, the jar or
        // -Dfifolynx.library).
        try {
            Class.forName("FTDIcom.Fifolynx", true, Native.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new LinkageError("FTDIcom.Fifolynx is missing from the class path", e);
        }
    }

    private Native() {}

    /** Ensures the native library is loaded (its error surfaces here). */
    static void load() {}

    static int status(long packed) {
        return (int) (packed >>> 32);
    }

    static int count(long packed) {
        return (int) packed;
    }

    static native String version();

    static native int libraryVersion();

    static native String statusText(int status);

    static native DeviceInfo[] list(int[] status);

    static native long open(int mode, long location, String text);

    static native int close(long handle);

    static native long vidPid(long handle);

    static native int firmwareVersion(long handle);

    static native long newRecords(long handle, int count);

    static native void releaseRecords(long records);

    static native int submit(long records, int index, int pipe, ByteBuffer buffer, int offset, int length,
                             boolean write);

    static native long await(long records, int index, int timeoutMillis);

    static native int cancel(long records, int index);

    static native long transfer(long handle, int pipe, ByteBuffer direct, byte[] array, int offset, int length,
                                int timeoutMillis, boolean write);

    static native int streamPipe(long handle, int pipe, int size, boolean on);

    static native int abortPipe(long handle, int pipe);

    static native int watchStart();

    static native void watchStop(int id);

    static native DeviceEvent watchNext(int timeoutMillis);
}
