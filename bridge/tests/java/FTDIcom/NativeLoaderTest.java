package FTDIcom;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The loader's decisions that a child JVM cannot be put into on this machine:
 * a directory whose file store the JVM cannot find (a chroot whose root is not a
 * mount point), and a library that fails to load for want of libusb.  Nothing
 * here loads the native library.
 */
class NativeLoaderTest {
    @TempDir Path tmp;

    @Test
    void aFileStoreThatCannotBeFoundDoesNotStopTheExtraction() throws Exception {
        byte[] image = {0x7f, 'E', 'L', 'F', 1, 2, 3};
        Path dir = tmp.resolve("cache").resolve("fifolynx").resolve("abc");
        Path file = dir.resolve("libfifolynx.so");
        NativeLoader.FileStores noStore = p -> {
            throw new IOException("Mount point not found");
        };
        try (FileChannel lock = NativeLoader.extract(image, "abc", dir, file, noStore)) {
            assertTrue(lock.isOpen());
        }
        assertArrayEquals(image, Files.readAllBytes(file));
        // The default file system is POSIX here: the folder is still the owner's only.
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(dir)));
    }

    /** What the dynamic loader says decides whether the fix names libusb-1.0. */
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "libusb-1.0.so.0: cannot open shared object file: No such file or directory|true",
        "dlopen(libfifolynx.dylib): Library not loaded: /opt/homebrew/opt/libusb/lib/libusb-1.0.0.dylib|true",
        "libfifolynx.so: wrong ELF class: ELFCLASS32|false"})
    void theFixNamesLibusbWhenTheLibraryLacksIt(String error, boolean namesLibusb) {
        String message = NativeLoader.failure(List.of("java.library.path=/x: no fifolynx in java.library.path",
                "extracted native/linux-x86_64/libfifolynx.so to /c/libfifolynx.so: /c/" + error)).getMessage();
        assertTrue(message.contains(error), message);
        assertEquals(namesLibusb, message.contains("To fix: install libusb-1.0, which the library needs"), message);
        assertTrue(message.contains("-Dfifolynx.library="), message);
    }
}
