package org.example.board;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import io.github.fifolynx.emulator.EmulatedDevice;
import io.github.fifolynx.emulator.EmulatorControl;
import java.io.IOException;
import java.time.Duration;
import java.util.Random;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

// Run under the emulator, offline (README: the settings.xml):
//   fifolynx-emulate --device hub -- mvn -o -s SETTINGS.xml test
class BoardTest {
    static EmulatorControl emulator;
    EmulatedDevice chip;

    @BeforeAll
    static void connect() throws IOException {
        assumeTrue(EmulatorControl.isAvailable(), "not under fifolynx-emulate");
        emulator = EmulatorControl.connect();
    }

    @AfterAll
    static void disconnect() throws IOException {
        if (emulator != null) emulator.close();
    }

    @BeforeEach
    void plug() throws IOException {
        chip = emulator.plug("ft601");  // loops OUT channel 0 back to IN channel 0
    }

    @AfterEach
    void unplug() throws IOException {
        emulator.unplug(chip);
    }

    @Test
    void sendsABlockAndGetsItBack() throws Exception {
        byte[] block = new byte[4096];
        new Random(1).nextBytes(block);
        try (Board board = new Board(chip.location())) {
            board.send(block);
            assertArrayEquals(block, emulator.traffic(chip, 0x02));  // what reached the chip
            assertArrayEquals(block, board.receive(block.length, Duration.ofSeconds(10)));
        }
    }

    @Test
    void receivesWhatTheBoardSendsByItself() throws Exception {
        byte[] message = {1, 2, 3, 4, 5};
        try (Board board = new Board(chip.location())) {
            emulator.inject(chip, 0, message);  // the FPGA side writes 5 bytes
            assertArrayEquals(message, board.receive(message.length, Duration.ofSeconds(10)));
        }
    }

    @Test
    void anUnpluggedBoardCannotBeOpened() throws Exception {
        EmulatedDevice spare = emulator.plug("ft601,serial=SPARE");
        emulator.unplug(spare);
        assertThrows(IOException.class, () -> new Board(spare.location()).close());
    }
}
