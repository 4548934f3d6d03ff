package io.github.fifolynx.emulator;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;

/**
 * The control client of {@code fifolynx-emulate}: plugs and unplugs emulated
 * FT60x devices, injects data, notifications and faults, and reads what the
 * host wrote.
 *
 * <p>A program (a JVM running an application's tests, for example) that runs
 * as the command of {@code fifolynx-emulate} finds the emulator's control
 * socket in the environment variable {@value #ENVIRONMENT}:
 *
 * <pre>{@code
 * fifolynx-emulate --device ft601 -- java -cp app.jar:fifolynx.jar:fifolynx-emulator.jar ...
 *
 * try (EmulatorControl emulator = EmulatorControl.connect()) {
 *     EmulatedDevice chip = emulator.devices().get(0);   // the --device ft601
 *     long handle = new FTDIcom.Fifolynx().openPort(chip.location());
 *     ...
 *     byte[] sent = emulator.traffic(chip, 0x02);         // what the host wrote to pipe 0x02
 * }
 * }</pre>
 *
 * <p>Each method sends one command line and waits for the emulator's one-line
 * answer; a refusal ({@code err REASON}) is thrown as an
 * {@link EmulatorException}. The methods may be called from several threads:
 * commands on one connection are sent one at a time. {@code fifolynx-emulate
 * --help} lists the device kinds and their keys.
 */
public final class EmulatorControl implements AutoCloseable {
    /** The environment variable with the path of the control socket. */
    public static final String ENVIRONMENT = "FIFOLYNX_EMU_CONTROL";

    /** How a request parked on an IN endpoint is made to fail ({@link #failParked}). */
    public enum Failure {
        /** A stall: the endpoint stays halted until the host clears the halt. */
        STALL,
        /** A babble: the request completes with an overflow. */
        OVERFLOW,
        /** A protocol error on the bus. */
        ERROR
    }

    private final SocketChannel channel;
    private final ByteBuffer in = ByteBuffer.allocate(64 * 1024);

    private EmulatorControl(SocketChannel channel) {
        this.channel = channel;
        in.flip();
    }

    /**
     * Whether this process runs under {@code fifolynx-emulate}.
     *
     * @return true when {@value #ENVIRONMENT} is set; a test can skip itself otherwise
     */
    public static boolean isAvailable() {
        String path = System.getenv(ENVIRONMENT);
        return path != null && !path.isEmpty();
    }

    /**
     * Connects to the emulator this process runs under.
     *
     * @return a connection; close it when done
     * @throws IllegalStateException when {@value #ENVIRONMENT} is not set (the
     *     process does not run under {@code fifolynx-emulate})
     * @throws IOException when the socket cannot be reached
     */
    public static EmulatorControl connect() throws IOException {
        if (!isAvailable()) {
            throw new IllegalStateException(ENVIRONMENT + " is not set: run the program under fifolynx-emulate");
        }
        return connect(Path.of(System.getenv(ENVIRONMENT)));
    }

    /**
     * Connects to the control socket at this path.
     *
     * @param socket the path {@code fifolynx-emulate} put in {@value #ENVIRONMENT}
     * @return a connection; close it when done
     * @throws IOException when the socket cannot be reached
     */
    public static EmulatorControl connect(Path socket) throws IOException {
        SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
        try {
            ch.connect(UnixDomainSocketAddress.of(socket));
        } catch (IOException e) {
            ch.close();
            throw e;
        }
        return new EmulatorControl(ch);
    }

    /**
     * Plugs a device in. The host sees it arrive as a real device would (a
     * hot-plug event), at the location the answer names.
     *
     * @param description {@code KIND[,key=value]...} as {@code --device} takes it,
     *     for example {@code "ft601"}, {@code "ft600,rev=0x105,loopback=0"} or
     *     {@code "ft601,bus=2,port=1.3,serial=BOARD-7"}
     * @return the plugged device
     * @throws EmulatorException for an unknown kind or key, or a location in use
     * @throws IOException when the emulator cannot be reached
     */
    public EmulatedDevice plug(String description) throws IOException {
        String[] words = words(command("plug " + description));
        int comma = description.indexOf(',');
        String kind = comma < 0 ? description : description.substring(0, comma);
        return new EmulatedDevice(Integer.parseInt(words[0]), parseHex(words[1]), kind);
    }

    /**
     * Unplugs a device: the host sees it removed. Its id is not used again.
     *
     * @param device a plugged device
     * @throws EmulatorException when the device is not plugged
     * @throws IOException when the emulator cannot be reached
     */
    public void unplug(EmulatedDevice device) throws IOException {
        command("unplug " + device.id());
    }

    /**
     * A fault: the device stops answering without a remove event, as a board
     * that lost power or a broken cable does. Every later request to it fails
     * (the host sees "no device").
     *
     * @param device a plugged device
     * @throws EmulatorException when the device is not plugged
     * @throws IOException when the emulator cannot be reached
     */
    public void vanish(EmulatedDevice device) throws IOException {
        command("vanish " + device.id());
    }

    /**
     * The plugged devices.
     *
     * @return the devices in the order of their ids (empty when none is plugged)
     * @throws IOException when the emulator cannot be reached
     */
    public List<EmulatedDevice> devices() throws IOException {
        List<EmulatedDevice> list = new ArrayList<>();
        for (String word : words(command("devices"))) {
            String[] parts = word.split(":", 3);
            list.add(new EmulatedDevice(Integer.parseInt(parts[0]), parseHex(parts[1]), parts[2]));
        }
        return list;
    }

    /**
     * Queues a data notification on an FT600/FT601's interrupt endpoint: the
     * chip announces {@code length} bytes on {@code inEndpoint} whether or not
     * they are there.
     *
     * @param device an FT600 or FT601
     * @param inEndpoint the IN pipe announced, 0x82 to 0x85
     * @param length the announced byte count, 0 to 65535
     * @throws EmulatorException when the device is no FT600/FT601
     * @throws IOException when the emulator cannot be reached
     */
    public void notify(EmulatedDevice device, int inEndpoint, int length) throws IOException {
        command(String.format(Locale.ROOT, "notify %d 0x%02x %d", device.id(), inEndpoint, length));
    }

    /**
     * Bytes for the host on a FIFO channel, as if the FPGA side had written
     * them; an FT600/FT601 announces them with a notification (unless the
     * device was plugged with {@code auto_notify=0}).
     *
     * @param device an FT600, FT601 or FT603
     * @param channel the FIFO channel, 0 to 3 (IN pipe 0x82 + channel)
     * @param bytes the bytes; an empty array sends nothing
     * @throws EmulatorException when the device has no FIFO channels
     * @throws IOException when the emulator cannot be reached
     */
    public void inject(EmulatedDevice device, int channel, byte[] bytes) throws IOException {
        if (bytes.length == 0) return;
        command("inject " + device.id() + " " + channel + " " + HexFormat.of().formatHex(bytes));
    }

    /**
     * A fault: the next transfer on this endpoint stalls (once).
     *
     * @param device an FT600, FT601 or FT603
     * @param endpoint the endpoint address, e.g. 0x02 (OUT) or 0x82 (IN)
     * @throws EmulatorException when the device has no such endpoints
     * @throws IOException when the emulator cannot be reached
     */
    public void stallNext(EmulatedDevice device, int endpoint) throws IOException {
        command(String.format(Locale.ROOT, "stall %d 0x%02x", device.id(), endpoint));
    }

    /**
     * A fault: the oldest request waiting on this IN endpoint (an armed
     * notification read, a bulk read waiting for data) completes with the
     * given failure.
     *
     * @param device an FT600, FT601 or FT603
     * @param inEndpoint the IN endpoint, e.g. 0x81 (notifications) or 0x82
     * @param failure how it fails
     * @throws EmulatorException when no request waits there
     * @throws IOException when the emulator cannot be reached
     */
    public void failParked(EmulatedDevice device, int inEndpoint, Failure failure) throws IOException {
        command(String.format(Locale.ROOT, "fail %d 0x%02x %s", device.id(), inEndpoint,
                failure.name().toLowerCase(Locale.ROOT)));
    }

    /**
     * What the host wrote to an OUT endpoint since the device was plugged or
     * the last {@link #clearTraffic}.
     *
     * @param device a plugged device
     * @param outEndpoint the OUT endpoint, e.g. 0x02 (the pipe
     *     {@code FTDIcom.Fifolynx.write} sends to) or 0x01 (session commands)
     * @return the bytes in the order they were written (empty when none)
     * @throws EmulatorException when the device is not plugged
     * @throws IOException when the emulator cannot be reached
     */
    public byte[] traffic(EmulatedDevice device, int outEndpoint) throws IOException {
        String[] words = words(command(String.format(Locale.ROOT, "traffic %d 0x%02x", device.id(), outEndpoint)));
        return words.length == 0 ? new byte[0] : HexFormat.of().parseHex(words[0]);
    }

    /**
     * Waits until the host has written at least {@code length} bytes to an
     * OUT endpoint.
     *
     * @param device a plugged device
     * @param outEndpoint the OUT endpoint
     * @param length the byte count to wait for
     * @param timeout how long to wait at most
     * @return all bytes written there so far (at least {@code length})
     * @throws EmulatorException when the time ran out first
     * @throws IOException when the emulator cannot be reached
     * @throws InterruptedException when the thread was interrupted while waiting
     */
    public byte[] awaitTraffic(EmulatedDevice device, int outEndpoint, int length, Duration timeout)
            throws IOException, InterruptedException {
        long deadline = System.nanoTime() + timeout.toNanos();
        while (true) {
            byte[] bytes = traffic(device, outEndpoint);
            if (bytes.length >= length) return bytes;
            if (System.nanoTime() - deadline > 0) {
                throw new EmulatorException("traffic " + device.id() + " " + outEndpoint,
                        bytes.length + " of " + length + " bytes after " + timeout);
            }
            Thread.sleep(10);
        }
    }

    /**
     * Forgets the traffic recorded for a device.
     *
     * @param device a plugged device
     * @throws EmulatorException when the device is not plugged
     * @throws IOException when the emulator cannot be reached
     */
    public void clearTraffic(EmulatedDevice device) throws IOException {
        command("clear " + device.id());
    }

    /**
     * Sends one command line as {@code fifolynx-emulate --help} describes the
     * commands.
     *
     * @param line the command, without a line end
     * @return the answer after {@code ok}, trimmed (empty for a bare {@code ok})
     * @throws EmulatorException when the emulator answers {@code err}
     * @throws IOException when the emulator cannot be reached
     */
    public synchronized String command(String line) throws IOException {
        if (line.indexOf('\n') >= 0 || line.indexOf('\r') >= 0) {
            throw new IllegalArgumentException("one command a line: " + line);
        }
        ByteBuffer out = ByteBuffer.wrap((line + "\n").getBytes(StandardCharsets.UTF_8));
        while (out.hasRemaining()) channel.write(out);
        String reply = readLine();
        if (reply.equals("ok") || reply.startsWith("ok ")) return reply.substring(2).trim();
        if (reply.startsWith("err")) throw new EmulatorException(line, reply.substring(3).trim());
        throw new IOException("fifolynx-emulate: '" + line + "': unexpected answer '" + reply + "'");
    }

    /**
     * Closes the connection; the emulator and its devices stay as they are.
     *
     * @throws IOException when closing the socket fails
     */
    @Override
    public void close() throws IOException {
        channel.close();
    }

    private static String[] words(String text) {
        return text.isEmpty() ? new String[0] : text.split("\\s+");
    }

    private static long parseHex(String word) {
        String digits = word.startsWith("0x") || word.startsWith("0X") ? word.substring(2) : word;
        return Long.parseLong(digits, 16);
    }

    private String readLine() throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        while (true) {
            while (in.hasRemaining()) {
                byte b = in.get();
                if (b == '\n') return line.toString(StandardCharsets.UTF_8);
                line.write(b);
            }
            in.clear();
            int n = channel.read(in);
            in.flip();
            if (n < 0) throw new IOException("fifolynx-emulate closed the control socket");
        }
    }
}
