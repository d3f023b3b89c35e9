"""Byte patches a case may ask for (`image_patch`): the harness applies one to a
copy of the image in the case's directory. Each flips one byte of the payload's
zstd frame where the loader's decoder must notice it."""

import boot_facts

ZSTD_MAGIC = 0xFD2FB528
RAW_BLOCK = 0


def frame_blocks(frame):
    """(type, start, size) of each block's content, and the offset just past the
    last block (where the content checksum starts, when there is one)."""
    if int.from_bytes(frame[:4], "little") != ZSTD_MAGIC:
        raise ValueError("the payload does not start with a zstd frame")
    descriptor = frame[4]
    single_segment = descriptor & 0x20
    content_size_bytes = (0, 2, 4, 8)[descriptor >> 6] or (1 if single_segment else 0)
    at = 5 + (0 if single_segment else 1) + (0, 1, 2, 4)[descriptor & 3] + content_size_bytes
    blocks = []
    while True:
        header = int.from_bytes(frame[at:at + 3], "little")
        kind, size = (header >> 1) & 3, header >> 3
        blocks.append((kind, at + 3, 1 if kind == 1 else size))  # an RLE block holds one byte
        at += 3 + blocks[-1][2]
        if header & 1:
            return blocks, at


def payload_frame(image):
    """(file offset of the payload, its frame) of an image; the frame is the
    payload without its trailing length word."""
    header = boot_facts.parse_image_header(image)
    start = boot_facts.part_file_offset(header) + header["compressed_offset"]
    return start, image[start:start + header["compressed_length"] - 4]


def flip_raw_block_byte(image):
    """A byte in the middle of the first stored (raw) block: the decoder copies it
    as it is, and only the content checksum shows the damage."""
    start, frame = payload_frame(image)
    blocks, _ = frame_blocks(frame)
    raw = [(at, size) for kind, at, size in blocks if kind == RAW_BLOCK and size]
    if not raw:
        raise ValueError("the payload has no raw block (is the test kernel's random data in it?)")
    at, size = raw[0]
    image[start + at + size // 2] ^= 0x01


def flip_checksum_byte(image):
    """The first byte of the frame's content checksum."""
    start, frame = payload_frame(image)
    if not frame[4] & 0x04:
        raise ValueError("the payload's frame has no content checksum")
    _, end = frame_blocks(frame)
    if end + 4 != len(frame):
        raise ValueError(f"the frame's blocks end at {end:#x}, not 4 bytes before its end {len(frame):#x}")
    image[start + end] ^= 0x01


IMAGE_PATCHES = {
    "flip_raw_block_byte": flip_raw_block_byte,
    "flip_checksum_byte": flip_checksum_byte,
}
