/* The processor of the fake firmware: a table of CPUID leaves and model-specific registers that
 * the host build of the stub reads instead of executing the instructions. Every read is recorded.
 * A leaf or register that is not in the table reads as zeros. */
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace fake {

struct CpuidRegs {
        uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

/* The three little-endian words of a 12-byte vendor text, in text order. */
std::vector<uint32_t> cpu_text_words(const char *text12);

class Cpu {
    public:
        static Cpu *current;
        Cpu();
        ~Cpu();
        Cpu(const Cpu &) = delete;
        Cpu &operator=(const Cpu &) = delete;

        std::map<std::pair<uint32_t, uint32_t>, CpuidRegs> leaves; /* (leaf, subleaf) */
        std::map<uint32_t, uint64_t> msrs;
        std::vector<uint32_t> leaves_read, msrs_read;

        CpuidRegs &leaf(uint32_t leaf, uint32_t subleaf = 0) { return leaves[{ leaf, subleaf }]; }
        bool was_read(uint32_t leaf) const;
};

} // namespace fake
