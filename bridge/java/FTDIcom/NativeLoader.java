package FTDIcom;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileStore;
import java.nio.file.FileSystems;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Comparator;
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
 *
 * <p>Each JVM holds a shared lock on {@code <sha-256>/.lock} from before it
 * extracts until it ends.  After loading, it removes the other versions' folders
 * beside its own except the most recently used one (the previous version), each
 * only when its exclusive lock can be taken: a folder another JVM uses is kept.
 */
final class NativeLoader {
    static final String PROPERTY = "fifolynx.library";
    private static final String NAME = "fifolynx";

    private static final String LOCK = ".lock";
    /** Its modification time is the folder's last use (touched by each JVM that loads from it). */
    private static final String USED = ".used";
    /** The lock this JVM holds on the folder its library came from (never released). */
    private static FileChannel inUse;

    private NativeLoader() {}

    /** How the loader finds a directory's file store (Files::getFileStore). */
    interface FileStores {
        FileStore of(Path p) throws IOException;
    }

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
            FileChannel lock = null;
            try {
                lock = extract(image, hash, dir, file, Files::getFileStore);
                System.load(file.toString());
                synchronized (NativeLoader.class) {
                    inUse = lock;
                }
                lock = null;
                removeOldVersions(base, hash);
                return;
            } catch (IOException | UncheckedIOException | SecurityException e) {
                tried.add("extracted " + resource + " to " + file + ": " + e);
            } catch (UnsatisfiedLinkError e) {
                // A noexec mount shows here ("failed to map segment").
                tried.add("extracted " + resource + " to " + file + ": " + e.getMessage());
            } finally {
                closeQuietly(lock);
            }
        }
        throw failure(tried);
    }

    private static void closeQuietly(FileChannel channel) {
        if (channel == null) return;
        try {
            channel.close();
        } catch (IOException e) {
            // nothing held any more either way
        }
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

    /**
     * Whether the directory's file system keeps POSIX permissions.  When its file
     * store cannot be found (Files.getFileStore throws "Mount point not found" in a
     * chroot whose root is not a mount point), the default file system decides: the
     * check must not stop a load that would work.
     */
    static boolean posixPermissions(Path dir, FileStores stores) {
        try {
            return stores.of(existingParent(dir)).supportsFileAttributeView(PosixFileAttributeView.class);
        } catch (IOException | UncheckedIOException | SecurityException e) {
            return FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
        }
    }

    /**
     * Puts the library into dir/file (unless it is there already) and returns the
     * open channel of dir/.lock with a shared lock on it, which keeps other JVMs
     * from removing the folder while it is held.
     */
    static FileChannel extract(byte[] image, String hash, Path dir, Path file, FileStores stores) throws IOException {
        boolean posix = posixPermissions(dir, stores);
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
        FileChannel lock = lockShared(dir);
        try {
            // Marks the folder as the most recently used version.
            Path used = dir.resolve(USED);
            if (!Files.exists(used)) Files.createFile(used);
            Files.setLastModifiedTime(used, FileTime.from(Instant.now()));
            if (!(Files.isRegularFile(file) && sha256(Files.readAllBytes(file)).equals(hash))) write(image, dir, file);
        } catch (IOException | RuntimeException e) {
            closeQuietly(lock);
            throw e;
        }
        return lock;
    }

    /**
     * A shared lock on dir/.lock.  A JVM removing the folder renames it away while
     * it holds the exclusive lock; a lock taken on a file that is no longer at
     * dir/.lock afterwards is given up and taken again on the new one.
     */
    private static FileChannel lockShared(Path dir) throws IOException {
        Path path = dir.resolve(LOCK);
        for (int attempt = 0; ; attempt++) {
            Files.createDirectories(dir);
            FileChannel channel = FileChannel.open(path, StandardOpenOption.CREATE, StandardOpenOption.READ,
                    StandardOpenOption.WRITE);
            try {
                Object before = Files.readAttributes(path, java.nio.file.attribute.BasicFileAttributes.class).fileKey();
                channel.lock(0, Long.MAX_VALUE, true);
                Object after = Files.exists(path)
                        ? Files.readAttributes(path, java.nio.file.attribute.BasicFileAttributes.class).fileKey()
                        : null;
                if (after != null && after.equals(before)) return channel;
            } catch (IOException | OverlappingFileLockException e) {
                closeQuietly(channel);
                if (attempt >= 3) throw e instanceof IOException io ? io : new IOException(e);
                continue;
            }
            closeQuietly(channel);
            if (attempt >= 3) throw new IOException(dir + " was removed while this JVM waited to use it");
        }
    }

    /**
     * Removes the folders of other versions beside `current` in `base`, except the
     * most recently used one, each only when no JVM holds its lock.  Anything that
     * fails leaves that folder as it is.
     */
    static void removeOldVersions(Path base, String current) {
        List<Path> others = new ArrayList<>();
        try (DirectoryStream<Path> dirs = Files.newDirectoryStream(base)) {
            for (Path d : dirs) {
                String name = d.getFileName().toString();
                if (!name.equals(current) && name.matches("[0-9a-f]{64}") && Files.isDirectory(d)) others.add(d);
            }
        } catch (IOException | UncheckedIOException | SecurityException e) {
            return;
        }
        others.sort(Comparator.comparing(NativeLoader::lastUse).reversed());
        for (Path d : others.subList(Math.min(1, others.size()), others.size())) removeUnused(d);
    }

    private static FileTime lastUse(Path dir) {
        try {
            Path used = dir.resolve(USED);
            // A folder of a build from before the marker: its own time.
            return Files.getLastModifiedTime(Files.exists(used) ? used : dir);
        } catch (IOException e) {
            return FileTime.fromMillis(0);
        }
    }

    private static void removeUnused(Path dir) {
        Path gone = dir.resolveSibling("." + dir.getFileName() + ".removing-" + ProcessHandle.current().pid());
        try (FileChannel channel = FileChannel.open(dir.resolve(LOCK), StandardOpenOption.CREATE,
                StandardOpenOption.READ, StandardOpenOption.WRITE)) {
            FileLock held = channel.tryLock(0, Long.MAX_VALUE, false);
            if (held == null) return;  // another JVM uses it
            // Out of the way under the lock: a JVM that comes for it later makes it anew.
            Files.move(dir, gone, StandardCopyOption.ATOMIC_MOVE);
        } catch (IOException | UncheckedIOException | SecurityException | OverlappingFileLockException e) {
            return;
        }
        try (java.util.stream.Stream<Path> tree = Files.walk(gone)) {
            for (Path p : tree.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(p);
        } catch (IOException | UncheckedIOException | SecurityException e) {
            // what is left is a hidden folder nobody uses
        }
    }

    private static void write(byte[] image, Path dir, Path file) throws IOException {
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

    static UnsatisfiedLinkError failure(List<String> tried) {
        StringBuilder m = new StringBuilder("cannot load the native library '" + NAME + "' ("
                + System.mapLibraryName(NAME) + ", for " + platform() + "); places tried:");
        boolean noLibusb = false;
        for (String t : tried) {
            m.append("\n  - ").append(t);
            // The dynamic loader names the library it could not find ("libusb-1.0.so.0:
            // cannot open shared object file", "Library not loaded: ...libusb-1.0.0.dylib").
            noLibusb |= t.contains("libusb-1.0");
        }
        m.append("\nTo fix: ");
        if (noLibusb) {
            m.append("install libusb-1.0, which the library needs (Debian, Ubuntu: sudo apt install libusb-1.0-0;")
                    .append(" Fedora: sudo dnf install libusb1; macOS: brew install libusb); otherwise ");
        }
        m.append("use a fifolynx.jar that carries native/").append(platform())
                .append("/, or install libfifolynx (its jni/ directory is on Debian's default java.library.path),")
                .append(" or pass -D").append(PROPERTY).append("=/absolute/path/to/")
                .append(System.mapLibraryName(NAME))
                .append("; when the cache directories are mounted noexec, set XDG_CACHE_HOME or -Djava.io.tmpdir")
                .append(" to a directory that allows executing.");
        return new UnsatisfiedLinkError(m.toString());
    }
}
