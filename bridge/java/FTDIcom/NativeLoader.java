package FTDIcom;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Finds and loads the native library "fifolynx" for {@link Fifolynx}.
 *
 * <p>Places, in order:
 * <ol>
 *   <li>the absolute path in the system property {@code fifolynx.library}, when set
 *       (nothing else is tried then: an explicit choice is not silently replaced);
 *   <li>{@code java.library.path}, by name;
 *   <li>the copy bundled in the jar under {@code native/<os>-<arch>/}, written into
 *       {@code $XDG_CACHE_HOME/fifolynx/<sha-256>/} (or {@code ~/.cache/fifolynx/...});
 *   <li>the same copy in {@code <java.io.tmpdir>/fifolynx-<user>/<sha-256>/}, for a
 *       cache that cannot be written or is mounted noexec.
 * </ol>
 * A cached copy is named by the hash of its content, written to a temporary file
 * in its directory and renamed into place, so JVMs that extract at the same time
 * never see a partial file, and a jar of another version never reuses it.
 */
final class NativeLoader {
    static final String PROPERTY = "fifolynx.library";
    private static final String NAME = "fifolynx";

    private NativeLoader() {}

    static void load() {
        List<String> tried = new ArrayList<>();
        String explicit = System.getProperty(PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            try {
                System.load(explicit);
                return;
            } catch (UnsatisfiedLinkError e) {
                tried.add("-D" + PROPERTY + "=" + explicit + ": " + e.getMessage());
                throw failure(tried);
            }
        }
        try {
            System.loadLibrary(NAME);
            return;
        } catch (UnsatisfiedLinkError e) {
            tried.add("java.library.path=" + System.getProperty("java.library.path") + ": " + e.getMessage());
        }
        String platform = platform();
        String resource = resource(platform);
        byte[] image = bundled(resource);
        if (image == null) {
            tried.add("jar entry " + resource + ": this jar has no library for " + platform + " (it carries "
                    + carriedPlatforms() + ")");
            throw failure(tried);
        }
        String hash = sha256(image);
        for (Path base : cacheDirectories(tried)) {
            Path dir = base.resolve(hash);
            Path file = dir.resolve(System.mapLibraryName(NAME));
            try {
                extract(image, hash, dir, file);
                System.load(file.toString());
                return;
            } catch (IOException | UncheckedIOException | SecurityException e) {
                tried.add("extracted " + resource + " to " + file + ": " + e);
            } catch (UnsatisfiedLinkError e) {
                // A noexec mount shows here ("failed to map segment").
                tried.add("extracted " + resource + " to " + file + ": " + e.getMessage());
            }
        }
        throw failure(tried);
    }

    /** The running platform: {@link #platform(String, String)} of os.name and os.arch. */
    static String platform() {
        return platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    }

    /**
     * The platform word of an os.name and os.arch, the directory under native/:
     * "linux-x86_64", "linux-aarch64", "macos-arm64", "macos-x86_64", "windows-x86_64";
     * others keep their own words ("linux-riscv64").
     */
    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        String arch = osArch.toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) os = "windows";
        else if (os.startsWith("mac") || os.startsWith("darwin")) os = "macos";
        else if (os.startsWith("linux")) os = "linux";
        switch (arch) {
            case "amd64", "x86_64", "x64" -> arch = "x86_64";
            case "aarch64", "arm64" -> arch = os.equals("macos") ? "arm64" : "aarch64";
            default -> { }
        }
        return os + "-" + arch;
    }

    /** The jar entry of a platform's library: native/PLATFORM/ and the name that platform gives it. */
    static String resource(String platform) {
        String file;
        if (platform.startsWith("windows-")) file = NAME + ".dll";
        else if (platform.startsWith("macos-")) file = "lib" + NAME + ".dylib";
        else file = "lib" + NAME + ".so";
        return "native/" + platform + "/" + file;
    }

    /** The platforms this jar carries, as its list native/platforms names them, comma-separated. */
    static String carriedPlatforms() {
        byte[] list = bundled("native/platforms");
        if (list == null) return "no list of them: native/platforms is missing";
        List<String> names = new ArrayList<>();
        for (String line : new String(list, StandardCharsets.UTF_8).split("\n")) {
            if (!line.isBlank()) names.add(line.strip());
        }
        return names.isEmpty() ? "no native libraries" : String.join(", ", names);
    }

    private static byte[] bundled(String resource) {
        try (InputStream in = NativeLoader.class.getClassLoader().getResourceAsStream(resource)) {
            return in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            return null;
        }
    }

    private static List<Path> cacheDirectories(List<String> tried) {
        List<Path> dirs = new ArrayList<>();
        String xdg = System.getenv("XDG_CACHE_HOME");
        String home = System.getProperty("user.home");
        if (xdg != null && Paths.get(xdg).isAbsolute()) {
            dirs.add(Paths.get(xdg, NAME));
        } else if (home != null && !home.isEmpty() && !home.equals("?")) {
            dirs.add(Paths.get(home, ".cache", NAME));
        } else {
            tried.add("per-user cache: neither XDG_CACHE_HOME nor user.home is set");
        }
        String tmp = System.getProperty("java.io.tmpdir");
        if (tmp != null && !tmp.isEmpty()) {
            String user = System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_");
            dirs.add(Paths.get(tmp, NAME + "-" + user));
        }
        return dirs;
    }

    private static void extract(byte[] image, String hash, Path dir, Path file) throws IOException {
        boolean posix = Files.getFileStore(existingParent(dir)).supportsFileAttributeView(PosixFileAttributeView.class);
        if (posix) {
            // Owner only: a library another user could replace would run as this user.
            Files.createDirectories(dir, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            Path top = dir.getParent();
            Set<PosixFilePermission> perms = Files.getPosixFilePermissions(top);
            if (perms.contains(PosixFilePermission.GROUP_WRITE) || perms.contains(PosixFilePermission.OTHERS_WRITE)) {
                throw new IOException(top + " is writable by others");
            }
        } else {
            Files.createDirectories(dir);
        }
        if (Files.isRegularFile(file) && sha256(Files.readAllBytes(file)).equals(hash)) return;
        Path temp = Files.createTempFile(dir, "." + NAME, ".part");
        try {
            Files.write(temp, image);
            try {
                Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(temp);
        }
    }

    private static Path existingParent(Path p) {
        Path q = p.toAbsolutePath();
        while (q != null && !Files.exists(q)) q = q.getParent();
        return q == null ? Paths.get("/") : q;
    }

    private static String sha256(byte[] data) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(data));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("SHA-256 is missing from this JVM", e);
        }
    }

    private static UnsatisfiedLinkError failure(List<String> tried) {
        StringBuilder m = new StringBuilder("cannot load the native library '" + NAME + "' ("
                + System.mapLibraryName(NAME) + ", for " + platform() + "); places tried:");
        for (String t : tried) m.append("\n  - ").append(t);
        m.append("\nTo fix: use a fifolynx.jar that carries native/").append(platform())
                .append("/, or install libfifolynx (its jni/ directory is on Debian's default java.library.path),")
                .append(" or pass -D").append(PROPERTY).append("=/absolute/path/to/")
                .append(System.mapLibraryName(NAME))
                .append("; when the cache directories are mounted noexec, set XDG_CACHE_HOME or -Djava.io.tmpdir")
                .append(" to a directory that allows executing.");
        return new UnsatisfiedLinkError(m.toString());
    }
}
