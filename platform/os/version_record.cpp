// The version record of a program: the fixed file-information layout the version reader looks
// for, filled with the project's version at build time. Linked into every program we build.
#include <cstdint>

#define PAVRIX_WORD(hi, lo) \
  ((static_cast<std::uint32_t>(hi) << 16) | static_cast<std::uint32_t>(lo))

extern "C" {
extern const std::uint32_t pavrix_version_record[13];
__attribute__((used, aligned(4))) const std::uint32_t pavrix_version_record[13] = {
    0xFEEF04BDu,                                              // signature
    0x00010000u,                                              // structure version
    PAVRIX_WORD(PAVRIX_VERSION_MAJOR, PAVRIX_VERSION_MINOR),  // file version, high part
    PAVRIX_WORD(PAVRIX_VERSION_RELEASE, PAVRIX_VERSION_BUILD),
    PAVRIX_WORD(PAVRIX_VERSION_MAJOR, PAVRIX_VERSION_MINOR),  // product version
    PAVRIX_WORD(PAVRIX_VERSION_RELEASE, PAVRIX_VERSION_BUILD),
    0x0000003Fu,  // flags mask
    0x00000000u,  // flags
    0x00000000u,  // operating system: unknown
    0x00000001u,  // file type: application
    0x00000000u,  // subtype
    0x00000000u,  // date, high
    0x00000000u,  // date, low
};
}
