package FTDIcom;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The loader's platform words against the jar on the class path: what the
 * JVMs of each platform report as os.name and os.arch maps to a directory
 * under native/ that holds that platform's library, for every platform the
 * build put in the jar (fifolynx.expectedPlatforms), and a platform the jar
 * does not carry maps to none.
 */
class NativeLoaderPlatformTest {
    private static List<String> expected() {
        return Arrays.stream(System.getProperty("fifolynx.expectedPlatforms").split(",")).map(String::strip).toList();
    }

    private static InputStream entry(String name) {
        return NativeLoaderPlatformTest.class.getClassLoader().getResourceAsStream(name);
    }

    @ParameterizedTest
    @CsvSource({
        "Linux, amd64, linux-x86_64, libfifolynx.so",
        "Linux, x86_64, linux-x86_64, libfifolynx.so",
        "Linux, aarch64, linux-aarch64, libfifolynx.so",
        "Mac OS X, aarch64, macos-arm64, libfifolynx.dylib",
        "Mac OS X, x86_64, macos-x86_64, libfifolynx.dylib",
        "Windows 11, amd64, windows-x86_64, fifolynx.dll",
        "Windows Server 2022, amd64, windows-x86_64, fifolynx.dll",
    })
    void eachCarriedPlatformFindsItsLibrary(String osName, String osArch, String platform, String file)
            throws Exception {
        assertEquals(platform, NativeLoader.platform(osName, osArch));
        String resource = NativeLoader.resource(platform);
        assertEquals("native/" + platform + "/" + file, resource);
        if (!expected().contains(platform)) return;  // not built here (e.g. no Windows tree)
        try (InputStream in = entry(resource)) {
            assertNotNull(in, resource + " is not in the jar");
        }
    }

    @Test
    void theJarCarriesExactlyTheBuiltPlatforms() {
        assertEquals(String.join(", ", expected()), NativeLoader.carriedPlatforms());
        // eachCarriedPlatformFindsItsLibrary checks these: a platform added to
        // the jar needs its os.name/os.arch there.
        List<String> mapped = List.of("linux-x86_64", "linux-aarch64", "macos-arm64", "macos-x86_64", "windows-x86_64");
        for (String platform : expected()) {
            assertTrue(mapped.contains(platform), platform + " is carried, but no os.name/os.arch maps to it");
        }
    }

    @Test
    void aPlatformNotCarriedMapsToNoLibrary() throws Exception {
        String platform = NativeLoader.platform("Linux", "riscv64");
        assertEquals("linux-riscv64", platform);
        try (InputStream in = entry(NativeLoader.resource(platform))) {
            assertNull(in);
        }
    }
}
