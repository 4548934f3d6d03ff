package io.github.fifolynx;

/** The status codes of the device library that the API acts on. */
final class Status {
    static final int OK = 0;
    static final int INVALID_HANDLE = 1;
    static final int DEVICE_NOT_FOUND = 2;
    static final int DEVICE_NOT_OPENED = 3;
    static final int IO_ERROR = 4;
    static final int INVALID_PARAMETER = 6;
    static final int NOT_SUPPORTED = 17;
    static final int TIMEOUT = 19;
    static final int OPERATION_ABORTED = 20;
    static final int IO_PENDING = 24;
    static final int DEVICE_NOT_CONNECTED = 30;

    private Status() {}
}
