package fifolynx.test;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;

/**
 * Client of the control socket of fifolynx-emulate (path in the environment
 * variable FIFOLYNX_EMU_CONTROL): one command line out, one reply line back.
 */
final class Emulator implements AutoCloseable {
    /** A device the rig plugged: its id for later commands and its location id. */
    record Device(String id, long location) {}

    private final SocketChannel channel;
    private final ByteBuffer in = ByteBuffer.allocate(1 << 20);

    private Emulator(SocketChannel channel) {
        this.channel = channel;
        in.flip();
    }

    static Emulator connect() throws IOException {
        String path = System.getenv("FIFOLYNX_EMU_CONTROL");
        if (path == null || path.isEmpty()) {
            throw new IllegalStateException("FIFOLYNX_EMU_CONTROL is not set: run under fifolynx-emulate");
        }
        SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
        ch.connect(UnixDomainSocketAddress.of(path));
        return new Emulator(ch);
    }

    /** Sends one command and returns the words after "ok"; throws on "err". */
    synchronized String[] command(String line) throws IOException {
        ByteBuffer out = ByteBuffer.wrap((line + "\n").getBytes(StandardCharsets.US_ASCII));
        while (out.hasRemaining()) channel.write(out);
        String reply = readLine();
        if (!reply.startsWith("ok")) throw new IOException("emulator: '" + line + "' -> '" + reply + "'");
        String rest = reply.substring(2).trim();
        return rest.isEmpty() ? new String[0] : rest.split("\\s+");
    }

    Device plug(String device) throws IOException {
        String[] words = command("plug " + device);
        return new Device(words[0], parseHex(words[1]));
    }

    void unplug(Device device) throws IOException {
        command("unplug " + device.id());
    }

    /** Every byte the host wrote to the OUT endpoint since the last clear. */
    byte[] traffic(Device device, int endpoint) throws IOException {
        String[] words = command(String.format("traffic %s 0x%02x", device.id(), endpoint));
        return words.length == 0 ? new byte[0] : HexFormat.of().parseHex(words[0]);
    }

    void clear(Device device) throws IOException {
        command("clear " + device.id());
    }

    /** The OUT endpoint takes `bytes` more (whole requests), then nothing until released. */
    void hold(Device device, int endpoint, long bytes) throws IOException {
        command(String.format("hold %s 0x%02x %d", device.id(), endpoint, bytes));
    }

    /** The requests held on the OUT endpoint go on. */
    void release(Device device, int endpoint) throws IOException {
        command(String.format("release %s 0x%02x", device.id(), endpoint));
    }

    /** Requests waiting on the OUT endpoint. */
    int held(Device device, int endpoint) throws IOException {
        return Integer.parseInt(command(String.format("held %s 0x%02x", device.id(), endpoint))[0]);
    }

    /** Announces len bytes on the IN endpoint through a notification message. */
    void notify(Device device, int endpoint, int len) throws IOException {
        command(String.format("notify %s 0x%02x %d", device.id(), endpoint, len));
    }

    static long parseHex(String word) {
        String digits = word.startsWith("0x") || word.startsWith("0X") ? word.substring(2) : word;
        return Long.parseLong(digits, 16);
    }

    private String readLine() throws IOException {
        StringBuilder line = new StringBuilder();
        while (true) {
            while (in.hasRemaining()) {
                char c = (char) in.get();
                if (c == '\n') return line.toString().trim();
                line.append(c);
            }
            in.clear();
            int n = channel.read(in);
            in.flip();
            if (n < 0) throw new IOException("emulator closed the control socket");
        }
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
