#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/<name>).

Each seed is a named, readable case in the input layout its target
describes.  Regression inputs found by fuzzing are added here too, so that
the corpus can be made again from this file.  Run from anywhere.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
seeds = {}


def seed(target, name, data):
    seeds.setdefault(target, {})[name] = bytes(data)


# ---- ft600_config: 152-byte record, then 4 bytes of chip revision ----
def ft600_record(mode, channels, features=0x0002, gpio=0):
    r = bytearray(152)
    r[138] = mode
    r[139] = channels
    r[140:142] = struct.pack('<H', features)
    r[148:152] = struct.pack('<I', gpio)
    return r


rev = struct.pack('<I', 0x010F)
seed('ft600_config', 'fifo600-quad', ft600_record(1, 0) + rev)
seed('ft600_config', 'fifo600-double', ft600_record(1, 1) + rev)
seed('ft600_config', 'fifo245-one', ft600_record(0, 2) + rev)
seed('ft600_config', 'fifo245-one-in', ft600_record(0, 4) + struct.pack('<I', 0x0105))
seed('ft600_config', 'fifo245-one-out', ft600_record(0, 3, features=0x003C, gpio=0x30) + rev)
seed('ft600_config', 'wrong-mode-245-quad', ft600_record(0, 0) + rev)
seed('ft600_config', 'wrong-channels', ft600_record(1, 5) + rev)
seed('ft600_config', 'unknown-mode', ft600_record(7, 2) + rev)
seed('ft600_config', 'short-answer', bytes(10))


# ---- ft603_config: 44-byte head ----
def ft603_head(ins, outs, text=b''):
    h = bytearray(44)
    for i, v in enumerate(ins):
        h[12 + i] = v
    for i, v in enumerate(outs):
        h[16 + i] = v
    h[28:28 + len(text)] = text[:16]
    return h


seed('ft603_config', 'four-channels', ft603_head([1, 1, 1, 1], [1, 1, 1, 1], b'1.2.3-release'))
seed('ft603_config', 'two-channels-gap', ft603_head([1, 0, 0, 1], [0, 1, 0, 1], b'2.10.0-x'))
seed('ft603_config', 'in-only', ft603_head([1], [0], b'0.0.1-'))
seed('ft603_config', 'no-dash', ft603_head([1], [1], b'1.2.3'))
seed('ft603_config', 'dash-first', ft603_head([], [], b'-1.2.3'))
seed('ft603_config', 'overlong-numbers', ft603_head([1], [1], b'4294967296.9-'))
seed('ft603_config', 'minor-above-255', ft603_head([1], [1], b'1.300.7-rc'))
seed('ft603_config', 'nul-before-dash', ft603_head([1], [1], b'1.2\x00.3-'))
seed('ft603_config', 'text-fills-field', ft603_head([1], [1], b'1.2.3.4.5.6.7.8-'))


# ---- notification: 12-byte message, then the delivered length ----
def message(ep, mtype, length, tail=b''):
    m = bytearray(12)
    m[4] = ep
    m[5] = mtype
    m[6:8] = struct.pack('<H', length)
    m[8:12] = tail[:4].ljust(4, b'\0')
    return m


seed('notification', 'data-ep82-4096', message(0x82, 0, 4096))
seed('notification', 'data-max-length', message(0x85, 0, 0xFFFF, b'\xff\xff\xff\xff'))
seed('notification', 'data-empty', message(0x82, 0, 0))
seed('notification', 'status-gpio-both', message(0x0C, 0x10, 0))
seed('notification', 'status-gpio0', message(0x04, 0x10, 0))
seed('notification', 'status-bad-id', message(0xC4, 0x10, 0))
seed('notification', 'status-overflow-16', message(0x82, 0, 64) + bytes([16]))
seed('notification', 'status-short-4', message(0x82, 0, 64) + bytes([4]))
seed('notification', 'type-unknown', message(0x82, 0x7F, 12))


# ---- enumeration: descriptors and strings ----
def device(cls, sub, proto, bcd_device, vid=0x1A2B, pid=0x3C4D):
    return struct.pack('<BBHBBBBHHHBBBB', 18, 1, 0x0320, cls, sub, proto, 9, vid, pid, bcd_device, 1, 2, 3, 1)


def endpoint(address, attributes, size=1024):
    return struct.pack('<BBH', address, attributes, size)


def setting(cls, sub, proto, endpoints):
    return bytes([cls, sub, proto, len(endpoints)]) + b''.join(endpoints)


def interface(settings):
    return bytes([len(settings)]) + b''.join(settings)


def config(interfaces):
    return bytes([1, len(interfaces)]) + b''.join(interfaces)


def strings(serial, description):
    return bytes([len(serial)]) + serial + bytes([len(description)]) + description


ft600_session = interface([setting(0xFF, 0xFF, 0xFF, [endpoint(0x01, 2), endpoint(0x81, 3, 16)])])
ft600_fifo = interface([setting(0xFF, 0xFF, 0xFF, [endpoint(0x02, 2), endpoint(0x82, 2),
                                                   endpoint(0x03, 2), endpoint(0x83, 2)])])
seed('enumeration', 'ft600-genuine',
     device(0xEF, 2, 1, 0) + config([ft600_session, ft600_fifo]) + strings(b'SN000001', b'FIFO bridge'))
seed('enumeration', 'ft600-three-interfaces',
     device(0xEF, 2, 1, 0) + config([ft600_session, ft600_fifo, ft600_fifo]) + strings(b'A', b'B'))
seed('enumeration', 'ft600-two-altsettings',
     device(0xEF, 2, 1, 0) + config([ft600_session, interface([setting(0xFF, 0xFF, 0xFF, []),
                                                               setting(0xFF, 0xFF, 0xFF, [])])]))
seed('enumeration', 'ft600-no-config', device(0xEF, 2, 1, 0) + bytes([0, 2]))
ft603_if = interface([setting(0xFF, 0x06, 2, [endpoint(0x81, 2), endpoint(0x01, 2)])])
seed('enumeration', 'ft603-genuine',
     device(0, 0, 0, 1) + config([ft603_if, ft603_if, ft603_if]) + strings(b'603-SERIAL', b'FIFO bridge 603'))
seed('enumeration', 'ft603-six-interfaces', device(0, 0, 0, 1) + config([ft603_if] * 6))
seed('enumeration', 'serial-runs-into-description',
     device(0xEF, 2, 1, 0) + config([ft600_session, ft600_fifo]) +
     strings(b'0123456789ABCDEFGHIJKLMNOPQRSTU', b''))
seed('enumeration', 'serial-with-nul', device(0, 0, 0, 0) + bytes([0, 0]) + strings(b'AB\0CD', b'desc\0x'))
seed('enumeration', 'strings-full-length',
     device(0, 0, 0, 0) + bytes([0, 0]) + strings(b'S' * 40, b'D' * 40))


# ---- windriver_replies: a selector byte (mod 5), then the reply ----
info = bytearray(104)
info[4:8] = struct.pack('<I', 1 << 25)
info[8:12] = struct.pack('<I', 0x1A2B3C4D)
info[24:24 + 8] = b'SN000001'
info[40:40 + 11] = b'FIFO bridge'
seed('windriver_replies', 'info-ok', b'\x00' + info)
full = bytearray(104)
full[0:4] = struct.pack('<I', 0)
full[24:40] = b'S' * 16
full[40:104] = b'D' * 64
seed('windriver_replies', 'info-texts-unterminated', b'\x00' + full)
seed('windriver_replies', 'info-status-failed', b'\x00' + struct.pack('<I', 4) + bytes(100))
seed('windriver_replies', 'descriptor-ft601-usb3',
     b'\x01' + struct.pack('<BBHBBBBHHHBBBB', 18, 1, 0x0300, 0xEF, 2, 1, 9, 0x1A2B, 0x601F, 0, 1, 2, 3, 1))
seed('windriver_replies', 'descriptor-usb2',
     b'\x01' + struct.pack('<BBHBBBBHHHBBBB', 18, 1, 0x0210, 0, 0, 0, 64, 0x1A2B, 0x601E, 0, 1, 2, 3, 1))


def string_area(text, blength=None):
    a = bytearray(514)
    units = text.encode('utf-16-le')
    a[0] = blength if blength is not None else 2 + len(units)
    a[1] = 3
    a[2:2 + len(units)] = units
    return a


seed('windriver_replies', 'string-match', b'\x02' + string_area('SN000001') + b'SN000001')
seed('windriver_replies', 'string-mismatch', b'\x02' + string_area('SN000001') + b'SN000002')
seed('windriver_replies', 'string-odd-length', b'\x02' + string_area('ABC', blength=7) + b'ABC')
seed('windriver_replies', 'string-blength-max', b'\x02' + string_area('x' * 126, blength=255) + b'x' * 126)
seed('windriver_replies', 'string-non-ascii', b'\x02' + string_area('\u0141\u00e9') + b'A\xe9')
cfg = bytearray(152)
cfg[140] = 0x3C
seed('windriver_replies', 'config-notifications-on', b'\x03' + cfg)
seed('windriver_replies', 'config-notifications-off', b'\x03' + bytes(152))
seed('windriver_replies', 'notify-data', b'\x04' + bytes([0x82, 0, 0x00, 0x10]))
seed('windriver_replies', 'notify-empty', b'\x04' + bytes([0, 0, 0, 0]))
seed('windriver_replies', 'notify-gpio', b'\x04' + bytes([0x0C, 0x10, 0, 0]))
seed('windriver_replies', 'notify-other-type', b'\x04' + bytes([0x82, 0x20, 1, 0]))

# ---- launcher_names: archive line, then device names ----
seed('launcher_names', 'plain', b'Orvanta-2.1.jar\nUSB Serial Device (COM5)')
seed('launcher_names', 'spaces-and-ports', b'Orvanta 2.1 final.jar\nUSB Serial Device (COM5)\nOther (COM12) x')
seed('launcher_names', 'quotes-backslashes', b'Orv"an\\"ta\\\\ x\\.jar\nDev (COM7)')
seed('launcher_names', 'trailing-backslash-space', b'Orvanta \\\n(COM1)')
seed('launcher_names', 'wildcards', b'Orvanta*?.jar\n')
seed('launcher_names', 'port-leading-zeros', b'Orvanta.jar\nDevice (COM007)')
seed('launcher_names', 'port-int-max', b'Orvanta.jar\nDevice (COM2147483647)\nDevice (COM2147483648)')
seed('launcher_names', 'port-overflow', b'Orvanta.jar\n(COM99999999999999999999)')
seed('launcher_names', 'port-no-digits', b'Orvanta.jar\n(COMx5)\n(COM)\nCOM5\n(COM5')
seed('launcher_names', 'port-twice', b'Orvanta.jar\n(COMa) (COM3)')
seed('launcher_names', 'eleven-ports', b'Orvanta.jar\n' + b'\n'.join(b'(COM%d)' % i for i in range(1, 12)))
seed('launcher_names', 'long-name', b'O' * 259 + b'\n(COM1)')
seed('launcher_names', 'name-fills-line', b'O' * 150 + b'\n(COM1)\n(COM2)\n(COM1000000000)')
seed('launcher_names', 'empty-archive', b'\n(COM3)')

for target, files in seeds.items():
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)
