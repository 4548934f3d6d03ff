package io.github.fifolynx.emulator;

import java.io.IOException;

/**
 * The emulator refused a command (it answered {@code err REASON}), or a wait
 * for its state ran out of time.
 */
public class EmulatorException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The command line that was refused. */
    private final String command;

    /**
     * Creates the exception for a refused command.
     *
     * @param command the command line that was sent
     * @param reason the emulator's reason, the text after {@code err}
     */
    public EmulatorException(String command, String reason) {
        super("fifolynx-emulate: '" + command + "': " + reason);
        this.command = command;
    }

    /**
     * The command line that was refused.
     *
     * @return the command as it was sent, without its line end
     */
    public String command() {
        return command;
    }
}
