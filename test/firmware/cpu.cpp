/*
 * Serves CPUID and MSR reads from the tables of the one live fake CPU. The two global functions at
 * the end reach it through the static pointer that the constructor sets. They log the request
 * before the lookup, so reads of absent entries are logged too.
 */
#include "firmware/cpu.h"

#include <cstring>
#include <stdexcept>

#include "boot/cpu.h"

namespace fake {

Cpu *Cpu::current = nullptr;

Cpu::Cpu() {
        if (current)
                throw std::logic_error("only one fake CPU at a time");
        current = this;
}

Cpu::~Cpu() {
        current = nullptr;
}

bool Cpu::was_read(uint32_t leaf) const {
        for (uint32_t l : leaves_read)
                if (l == leaf)
                        return true;
        return false;
}

std::vector<uint32_t> cpu_text_words(const char *text12) {
        std::vector<uint32_t> w(3);
        // Copies exactly 12 bytes, so the text needs no closing NUL but must not be shorter than
        // that.
        std::memcpy(w.data(), text12, 12);
        return w;
}

} // namespace fake

cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
        fake::Cpu *cpu = fake::Cpu::current;
        if (!cpu)
                throw std::logic_error("CPUID without a fake CPU");
        cpu->leaves_read.push_back(leaf);
        auto it = cpu->leaves.find({ leaf, subleaf });
        if (it == cpu->leaves.end())
                return {};
        return { it->second.eax, it->second.ebx, it->second.ecx, it->second.edx };
}

uint64_t cpu_read_msr(uint32_t msr) {
        fake::Cpu *cpu = fake::Cpu::current;
        if (!cpu)
                throw std::logic_error("RDMSR without a fake CPU");
        cpu->msrs_read.push_back(msr);
        auto it = cpu->msrs.find(msr);
        return it == cpu->msrs.end() ? 0 : it->second;
}
