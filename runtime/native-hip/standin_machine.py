"""The GPUs of the machine, named as the service names them.

The real runtime reads its GPUs from the machine it runs on; so does the
stand-in: the PCI devices under ZUNOR_HOST_ROOT (the fake machine of the tests
and the demo), else the machine's own /sys. A GPU's device id is "pci:", its
vendor and device numbers and its slot ("bus:device:function" in decimal,
with the bridge's bus range when it is one), and its connection epoch is this
boot's identity and the provider's registry id in decimal, as the service
reads the device registry. Only GPUs the runtime can run are listed.
"""

import os

# vendor, device -> the runtime's name and memory of the board.
KNOWN = {(0x1002, 0x7551): ("R9700", 32 << 30)}


def host_path(path):
    return os.environ.get("ZUNOR_HOST_ROOT", "") + path


def read_line(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.readline().strip()
    except (OSError, UnicodeDecodeError):
        return None


def number(path, base):
    text = read_line(path)
    try:
        return int(text, base) if text else None
    except ValueError:
        return None


def registry_id(domain, bus, device, function):
    """The provider's registry entry id: stable, derived from the PCI address."""
    address = ((domain & 0xFFFF) << 16) | ((bus & 0xFF) << 8) | ((device & 0x1F) << 3) | (function & 0x7)
    return (1 << 56) | (address << 24)


def gpu_of(directory, address, boot):
    vendor = number(os.path.join(directory, "vendor"), 16)
    device = number(os.path.join(directory, "device"), 16)
    klass = number(os.path.join(directory, "class"), 16)
    known = KNOWN.get((vendor, device))
    if known is None or klass is None or klass >> 16 != 0x03:
        return None
    try:
        domain, bus, rest = address.split(":")
        slot, function = rest.split(".")
        domain, bus, slot, function = int(domain, 16), int(bus, 16), int(slot, 16), int(function, 16)
    except ValueError:
        return None
    location = "%d:%d:%d" % (bus, slot, function)
    secondary = number(os.path.join(directory, "secondary_bus_number"), 10)
    subordinate = number(os.path.join(directory, "subordinate_bus_number"), 10)
    if secondary is not None and subordinate:
        location += "(%d:%d)" % (secondary, subordinate)
    name, memory = known
    return {"device_id": "pci:%04x:%04x:%s" % (vendor, device, location), "backend": "hip",
            "connection_epoch": "%s:%d" % (boot, registry_id(domain, bus, slot, function)),
            "name": name, "memory_kind": "VRAM", "support": "supported", "memory_bytes": memory,
            "transport": "thunderbolt", "thunderbolt_generation": 4}


def gpus():
    """The machine's GPUs in address order; empty when it has none (or no boot identity)."""
    boot = read_line(host_path("/proc/sys/kernel/random/boot_id"))
    root = host_path("/sys/bus/pci/devices")
    try:
        addresses = sorted(os.listdir(root))
    except OSError:
        return []
    if not boot:
        return []
    found = (gpu_of(os.path.join(root, a), a, boot) for a in addresses)
    return [g for g in found if g]
