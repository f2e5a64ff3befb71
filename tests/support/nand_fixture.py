"""Registry entries of simulated flash drivers (devices/nand/flash_device.cc): a flash
controller with its "disk" child (PPN or raw NAND properties), the translation layer and
the partition-scheme driver."""
import copy

from devdir import entry

PPN_DISK = {
    "#ce": 4, "#ce-blocks": 2048, "#block-pages": 256, "#page-bytes": 16384,
    "#spare-bytes": 64, "ppn-device": 1, "device-readid": bytes([0x45, 0xde, 0x94, 0x93, 0x76, 0x57, 0, 0]),
    "ppn-spec-version": 0x10500, "toggle-device": 1, "boot-from-nand": True,
    "controllers": [{
        "manufacturer-id": bytes([0x45, 0x3c, 0x99, 0xde, 0x57, 0x12, 0x00, 0x00]),
        "firmware-version": b"FW-0102\x00\x01\x02abcdef",
        "nand-marketing-name": b"DIE19NM-A\x7f",
        "caus": 2, "blocks-per-cau": 1024,
    }],
}

RAW_DISK = {
    "#ce": 2, "#ce-blocks": 4096, "#block-pages": 128, "#page-bytes": 8192,
    "#spare-bytes": 448, "ppn-device": 0,
    "device-readid": bytes([0x2c, 0x88, 0x04, 0x4b, 0xa9, 0, 0, 0]),
}


def flash(disk=None, controller_props=None, ftl_props=None, scheme_props=None,
          with_disk=True, with_scheme=True):
    children = [entry("RgFlashDevice", name="nand-bank")]
    if with_disk:
        children.append(entry("RgFlashDevice", name="disk", properties=copy.deepcopy(disk or PPN_DISK)))
    props = {"keepout-status": 0}
    props.update(controller_props or {})
    ftl = {"superblocks": 2040, "pages-per-superblock": 1024, "lbas-per-page": 4}
    ftl.update(ftl_props or {})
    out = [entry("RgFlashController", name="flash-controller", properties=props, children=children),
           entry("TavixNANDFTL", properties=ftl)]
    if with_scheme:
        out.append(entry("RgFlashPartitionScheme", properties=scheme_props or {}))
    return out
