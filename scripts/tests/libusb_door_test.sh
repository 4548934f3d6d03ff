#!/usr/bin/env bash
# libusb_door_test.sh SCRIPT: runs check-libusb-door.sh on small staged trees,
# one per case, and compares its verdict with the expected one.
set -euo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# expected verdict (pass/fail) | file | line of source
cases=(
  "fail|vezari3do/hotplug.cpp|    libusb_hotplug_deregister_callback(ctx, handle);"
  "fail|vezari3do/device_cache.cpp|    queue.push_back({libusb_ref_device (device), arrival});"
  "fail|bridge/fifolynx_bridge.cpp|int v = libusb_get_version()->micro;"
  "fail|vezari3do/pipe.cpp|        if (p.transfer) libusb_cancel_transfer(p.transfer);"
  "fail|vezari3do/interrupt_transfer.cpp|    libusb_transfer* t = libusb_alloc_transfer(0);"
  "fail|windriver/layer.hpp|inline void f(libusb_device* d) { libusb_unref_device(d); }"
  # libusb's words above the door: its codes, types, macros and header.
  "fail|vezari3do/pipe.cpp|        for (auto& op : operations) end(*op, LIBUSB_ERROR_IO);"
  "fail|vezari3do/ft600_handle.cpp|void LIBUSB_CALL cb(libusb_transfer* t) { if (t->status != LIBUSB_TRANSFER_COMPLETED) use(t->buffer, t->actual_length); }"
  "fail|vezari3do/session.hpp|    std::unique_ptr<dev_handle> (*create_handle)(handle_lib&&, FT_DEVICE_INFO&); libusb_device_descriptor d{};"
  "fail|vezari3do/dev_handle.hpp|#include <libusb.h>"
  "fail|bridge/java_api.cpp|#  include <libusb-1.0/libusb.h>"
  "fail|windriver/layer.cpp|#include \"libusb.h\""
  "fail|vezari3do/device_checks.cpp|    if (libusb_get_device_descriptor(raw, &d) != 0) return false;"
  # What is no word of libusb's: comments, log text, the library's own names.
  "pass|vezari3do/pipe.hpp|    return *static_cast<interrupt_transfer*>(transfer->user_data);  // not libusb_cancel_transfer(t)"
  "pass|vezari3do/logging.hpp| * libusb_error_name(result) gives the text"
  "pass|vezari3do/pipe.cpp|        logging(FT_LOG_LEVEL_ERROR, \"libusb_bulk_transfer error:%s (LIBUSB_ERROR_IO)\\n\", usb_result_name(r));"
  "pass|vezari3do/session.cpp|    usb_access.start_libusb_thread(); usb_result r = usb_result::cancelled;"
  "pass|vezari3do/device_checks.cpp|#include <libusb.h> bool f(const libusb_config_descriptor* c) { return c->bNumInterfaces == LIBUSB_TRANSFER_TYPE_BULK; }"
  "pass|vezari3do/library.cpp|    libusb_close(raw_handle);"
  "pass|vezari3do/library.hpp|#include <libusb.h> struct libusb_transfer; void f() { libusb_free_transfer(t); }"
  "pass|vezari3do/tests/test_x.cpp|    libusb_init(&ctx);"
  "pass|tools/probe/fifolynx_probe.cpp|    libusb_init(&ctx);"
)

failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r want file line <<<"$c"
  n=$((n + 1))
  tree=$scratch/$n
  mkdir -p "$tree/$(dirname "$file")" "$tree/vezari3do"
  printf '%s\n' "$line" >"$tree/$file"
  # Every tree has one checked source, so that an empty selection is no pass.
  [ -e "$tree/vezari3do/library.hpp" ] || printf '#pragma once\n' >"$tree/vezari3do/library.hpp"
  [ -e "$tree/vezari3do/other.cpp" ] || printf 'int x;\n' >"$tree/vezari3do/other.cpp"
  git -C "$tree" init -q && git -C "$tree" add -A
  if bash "$script" "$tree" >"$tree.out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" = "$want" ]; then
    echo "ok:   $want $file: $line"
  else
    echo "FAIL: expected $want, got $got for $file: $line"
    sed 's/^/      /' "$tree.out"
    failed=1
  fi
done
exit $failed
