// Little-endian field access for on-disk structures. Every on-disk field is
// read and written through these helpers at a named offset, never through a
// struct overlay, so alignment and host byte order never matter.
#ifndef FAT_BYTEORDER_H
#define FAT_BYTEORDER_H

#include <cstdint>

static inline uint16_t ld16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static inline uint32_t ld32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static inline uint64_t ld64(const uint8_t *p)
{
    return static_cast<uint64_t>(ld32(p)) | (static_cast<uint64_t>(ld32(p + 4)) << 32);
}

static inline void st16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

static inline void st32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

static inline void st64(uint8_t *p, uint64_t v)
{
    st32(p, static_cast<uint32_t>(v));
    st32(p + 4, static_cast<uint32_t>(v >> 32));
}

#endif
