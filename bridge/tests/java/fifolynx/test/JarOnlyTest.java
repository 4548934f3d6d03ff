package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * fifolynx.jar on its own: child JVMs with nothing but the jar on the class
 * path (and an empty java.library.path) find the native library the jar
 * carries, list the emulated FT601 and open it.  This JVM never loads the
 * library itself, so the device is free for the children.
 */
class JarOnlyTest {
    @TempDir Path tmp;

    private record Run(int exit, String output) {}

    private Process start(Path cache, Path javaTmp, String... args) throws IOException {
        Path empty = Files.createDirectories(tmp.resolve("no-libraries"));
        return start(cache, javaTmp, List.of("-Djava.library.path=" + empty), args);
    }

    private Process start(Path cache, Path javaTmp, List<String> options, String... args) throws IOException {
        List<String> cmd = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString()));
        cmd.addAll(options);
        cmd.addAll(List.of(
                "-Djava.io.tmpdir=" + javaTmp,
                "-cp", System.getProperty("fifolynx.jar"),
                System.getProperty("fifolynx.jarOnlySource")));
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        pb.environment().put("XDG_CACHE_HOME", cache.toString());
        return pb.start();
    }

    private static Run finish(Process p) throws Exception {
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Run(p.waitFor(), out);
    }

    private static List<Path> libraries(Path dir) throws IOException {
        if (!Files.isDirectory(dir)) return List.of();
        try (Stream<Path> s = Files.walk(dir)) {
            return s.filter(f -> f.getFileName().toString().equals("libfifolynx.so")).toList();
        }
    }

    @Test
    void listsAndOpensTheDeviceWithTheBundledLibrary() throws Exception {
        Path cache = tmp.resolve("cache");
        Run run = finish(start(cache, tmp, new String[0]));
        assertEquals(0, run.exit(), run.output());
        assertTrue(run.output().contains("devices=1"), run.output());
        assertTrue(run.output().contains("opened pid=0x601f"), run.output());
        List<Path> libs = libraries(cache.resolve("fifolynx"));
        assertEquals(1, libs.size(), libs.toString());
        // Named by the SHA-256 of its content.
        assertTrue(libs.get(0).getParent().getFileName().toString().matches("[0-9a-f]{64}"), libs.toString());
    }

    /** A stand-in for a JVM of another version that uses its folder: it holds the folder's lock. */
    private Process holdLock(Path lockFile) throws Exception {
        Path source = tmp.resolve("HoldLock.java");
        Files.writeString(source, String.join("\n",
                "import java.nio.channels.FileChannel;",
                "import java.nio.file.*;",
                "public class HoldLock {",
                "    public static void main(String[] a) throws Exception {",
                "        try (FileChannel c = FileChannel.open(Path.of(a[0]), StandardOpenOption.CREATE,",
                "                StandardOpenOption.READ, StandardOpenOption.WRITE)) {",
                "            c.lock(0, Long.MAX_VALUE, true);",
                "            System.out.println(\"locked\");",
                "            System.out.flush();",
                "            System.in.read();",
                "        }",
                "    }",
                "}"));
        Process p = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                source.toString(), lockFile.toString()).redirectErrorStream(true).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
        String line = assertTimeoutPreemptively(Duration.ofSeconds(60), out::readLine,
                "the lock holder did not report its lock within 60 s");
        assertEquals("locked", line, "the lock holder failed");
        return p;
    }

    /** A folder of another version, last used `hoursAgo` hours ago. */
    private static Path oldVersion(Path base, char digit, int hoursAgo) throws IOException {
        Path dir = Files.createDirectories(base.resolve(String.valueOf(digit).repeat(64)));
        Files.writeString(dir.resolve("libfifolynx.so"), "an older build");
        Path used = Files.createFile(dir.resolve(".used"));
        Files.setLastModifiedTime(used, FileTime.from(Instant.now().minus(Duration.ofHours(hoursAgo))));
        return dir;
    }

    /**
     * The cache keeps this version's folder and the most recently used other one;
     * it removes the rest, but not a folder that another JVM holds.
     */
    @Test
    void theCacheKeepsThisAndThePreviousVersionAndFoldersInUse() throws Exception {
        Path cache = tmp.resolve("cache");
        Path base = cache.resolve("fifolynx");
        Path inUse = oldVersion(base, 'a', 4);
        Path unused = oldVersion(base, 'b', 3);
        Path previous = oldVersion(base, 'c', 1);
        Path other = Files.createDirectories(base.resolve("not-a-version"));
        Process holder = holdLock(inUse.resolve(".lock"));
        try {
            Run run = finish(start(cache, tmp, "list"));
            assertEquals(0, run.exit(), run.output());
            assertTrue(run.output().contains("devices=1"), run.output());
            assertTrue(Files.isDirectory(previous), "the previous version was removed");
            assertTrue(Files.isDirectory(inUse), "a folder another JVM holds was removed");
            assertFalse(Files.exists(unused), "an unused older version was kept");
            assertTrue(Files.isDirectory(other), "a folder that is no version was removed");
        } finally {
            holder.getOutputStream().close();
            holder.waitFor();
        }
        // Released, the oldest goes at the next start; the previous one stays.
        Run again = finish(start(cache, tmp, "list"));
        assertEquals(0, again.exit(), again.output());
        assertFalse(Files.exists(inUse), "a released older version was kept");
        assertTrue(Files.isDirectory(previous), "the previous version was removed");
        assertEquals(1, libraries(base).stream().filter(f -> !f.startsWith(previous)).count(), libraries(base).toString());
        try (Stream<Path> s = Files.list(base)) {
            assertEquals(List.of(), s.filter(f -> f.getFileName().toString().startsWith(".")).toList(),
                    "folders half removed");
        }
    }

    @Test
    void jvmsExtractingAtTheSameTimeAllLoadOneCopy() throws Exception {
        Path cache = tmp.resolve("shared-cache");
        List<Process> children = new ArrayList<>();
        for (int i = 0; i < 4; i++) children.add(start(cache, tmp, "list"));
        for (Process p : children) {
            Run run = finish(p);
            assertEquals(0, run.exit(), run.output());
            assertTrue(run.output().contains("devices=1"), run.output());
        }
        assertEquals(1, libraries(cache.resolve("fifolynx")).size());
        try (Stream<Path> s = Files.walk(cache)) {
            assertEquals(List.of(), s.filter(f -> f.toString().endsWith(".part")).toList(), "temporary files left");
        }
    }

    @Test
    void aCacheThatCannotBeUsedFallsBackToTheTemporaryDirectory() throws Exception {
        Path notADirectory = Files.writeString(tmp.resolve("cache-is-a-file"), "x");
        Path javaTmp = Files.createDirectories(tmp.resolve("java-tmp"));
        Run run = finish(start(notADirectory, javaTmp, "list"));
        assertEquals(0, run.exit(), run.output());
        assertTrue(run.output().contains("devices=1"), run.output());
        assertEquals(1, libraries(javaTmp).size());
    }

    /**
     * An explicit -Dfifolynx.library that cannot be loaded (missing, or not a
     * library) is an error naming that path, even though a good copy waits on
     * java.library.path and another in the jar: no other copy is loaded.
     */
    @ParameterizedTest
    @ValueSource(strings = {"missing", "not-a-library"})
    void aBrokenExplicitLibraryFailsNamingItAndNoOtherCopyIsLoaded(String kind) throws Exception {
        Path explicit = Files.createDirectories(tmp.resolve("explicit")).resolve("libfifolynx.so");
        if (kind.equals("not-a-library")) Files.writeString(explicit, "not an ELF file");
        Path good = Files.createDirectories(tmp.resolve("good-library"));
        Files.createSymbolicLink(good.resolve("libfifolynx.so"), Path.of(System.getProperty("fifolynx.library")));
        Path cache = tmp.resolve("cache");
        Path javaTmp = Files.createDirectories(tmp.resolve("java-tmp"));
        Run run = finish(start(cache, javaTmp,
                List.of("-Dfifolynx.library=" + explicit, "-Djava.library.path=" + good), "list"));
        assertEquals(4, run.exit(), run.output());
        assertTrue(run.output().contains("UnsatisfiedLinkError"), run.output());
        assertTrue(run.output().contains("-Dfifolynx.library=" + explicit), run.output());
        assertFalse(run.output().contains("devices="), run.output());
        assertEquals(List.of(), libraries(cache), "the jar's copy was extracted");
        assertEquals(List.of(), libraries(javaTmp), "the jar's copy was extracted");
    }

    @Test
    void failureNamesEveryPlaceTriedAndTheFixes() throws Exception {
        Path notADirectory = Files.writeString(tmp.resolve("not-a-dir"), "x");
        Run run = finish(start(notADirectory, notADirectory, "list"));
        assertEquals(4, run.exit(), run.output());
        String out = run.output();
        for (String place : new String[] {"java.library.path=", notADirectory.resolve("fifolynx").toString(),
                 notADirectory.resolve("fifolynx-").toString(), "-Dfifolynx.library=", "XDG_CACHE_HOME"}) {
            assertTrue(out.contains(place), "'" + place + "' missing in: " + out);
        }
    }

    /**
     * On a platform the jar has no library for, the error names that platform
     * and every platform the jar does carry (the build's list), and nothing is
     * extracted.
     */
    @Test
    void anUnsupportedPlatformIsNamedWithThePlatformsTheJarCarries() throws Exception {
        Path empty = Files.createDirectories(tmp.resolve("no-libraries"));
        Path cache = tmp.resolve("cache");
        Path javaTmp = Files.createDirectories(tmp.resolve("java-tmp"));
        Run run = finish(start(cache, javaTmp,
                List.of("-Dos.arch=riscv64", "-Djava.library.path=" + empty), "list"));
        assertEquals(4, run.exit(), run.output());
        String carried = System.getProperty("fifolynx.expectedPlatforms").replace(",", ", ");
        assertTrue(run.output().contains("this jar has no library for linux-riscv64 (it carries " + carried + ")"),
                run.output());
        assertEquals(List.of(), libraries(cache), "a library was extracted");
        assertEquals(List.of(), libraries(javaTmp), "a library was extracted");
    }
}
