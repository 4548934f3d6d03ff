package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A JVM that ends with a port open ends cleanly: child JVMs ({@link
 * ExitChild}) open the emulated FT601, leave the ring full or the filler's
 * read waiting on an empty chip, and end without closePort (main returns,
 * System.exit, an exception). Each ends promptly with its own status and its
 * shutdown hook run, and the next JVM opens the device and gets a new burst
 * whole and in order. This JVM never loads the library, so the device is
 * free for the children.
 */
class ExitTest {
    static Emulator rig;
    static Emulator.Device chip;

    @BeforeAll
    static void plug() throws Exception {
        rig = Emulator.connect();
        chip = rig.plug(System.getenv().getOrDefault("FIFOLYNX_CHIP", "ft601,loopback,keep_out_bytes=0"));
    }

    @AfterAll
    static void unplug() throws Exception {
        rig.close();
    }

    private record Run(int exit, String output, long msAfterReady) {}

    private static Run run(String... args) throws Exception {
        String classPath = String.join(":", System.getProperty("java.class.path"), System.getProperty("fifolynx.jar"),
                System.getProperty("fifolynx.testJar"));
        List<String> cmd = new java.util.ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-Dfifolynx.library=" + System.getProperty("fifolynx.library"), "-cp", classPath,
                ExitChild.class.getName(), chip.id(), String.format("0x%x", chip.location())));
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        StringBuilder out = new StringBuilder();
        long readyAt = 0;
        try (BufferedReader lines =
                        new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = lines.readLine()) != null;) {
                if (line.equals("ready")) readyAt = System.nanoTime();
                out.append(line).append('\n');
            }
        }
        assertTrue(p.waitFor(60, TimeUnit.SECONDS), "the child did not end: " + out);
        long after = readyAt == 0 ? -1 : (System.nanoTime() - readyAt) / 1_000_000;
        return new Run(p.exitValue(), out.toString(), after);
    }

    @ParameterizedTest(name = "{0}, {1}")
    @CsvSource({
        "return, full, 0",
        "return, reading, 0",
        "exit, full, 0",
        "exit, reading, 0",
        "throw, full, 1",
        "throw, reading, 1",
    })
    void endsWithItsOwnStatusAndTheNextJvmGetsAWholeBurst(String ending, String state, int status) throws Exception {
        Run ended = run(state, ending);
        assertTrue(ended.output().contains("ready\n"), ended.output());
        assertEquals(status, ended.exit(), ended.output());
        assertFalse(ended.output().contains("terminate called"), ended.output());
        assertTrue(ended.output().contains("hook ran"), "shutdown hook cut short: " + ended.output());
        // Within one pipe time-out (5 s) at most; the close cancels the read.
        assertTrue(ended.msAfterReady() < 5000, "took " + ended.msAfterReady() + " ms to end: " + ended.output());

        Run next = run("receive", "300000");
        assertEquals(0, next.exit(), next.output());
        assertTrue(next.output().contains("received 300000 bytes in order"), next.output());
    }
}
