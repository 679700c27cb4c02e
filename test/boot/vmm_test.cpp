/*
 * Checks how the boot code decides that it runs in a confidential VM, by describing a CPU in the
 * fake firmware and comparing both the answer and the registers read on the way. The vendor
 * helpers fill in CPUID leaves and overwrite what an earlier helper stored, so a setup that
 * combines them depends on their order. Two table-driven tests run each setup on a fresh fake, one
 * for the whole decision and one for the Hyper-V check alone. The others pin down how little is
 * read on bare metal and that no answer is remembered between calls.
 */
#include <gtest/gtest.h>

#include <functional>

#include "boot/vmm.h"
#include "firmware/fake.h"

using fake::Cpu;
using fake::Firmware;

// The cases treat bits 0, 1 and 2 as SEV, SEV-ES and SEV-SNP; one of them is enough for a positive
// answer, while ~7 sets every other bit and must give a negative one.
static constexpr uint32_t sev_msr = 0xC0010131;

static void basic_vendor(Cpu &cpu, const char *vendor, uint32_t max_leaf, bool hypervisor = true) {
        auto w = fake::cpu_text_words(vendor);
        // CPUID returns the vendor text in EBX, EDX, ECX order, so the second and third words are
        // swapped: "Auth" goes to EBX, "cAMD" to ECX and "enti" to EDX.
        cpu.leaf(0) = { max_leaf, w[0], w[2], w[1] };
        // The whole register is assigned, so a later call with hypervisor false clears bit 31
        // again while the other leaves stay as they were.
        cpu.leaf(1).ecx = hypervisor ? UINT32_C(1) << 31 : 0;
}

// Leaf 0x8000001F is filled whatever max_extended says. With 0x8000001E the SEV bit is therefore
// present but out of range, which catches code that skips the limit check.
static void amd(Cpu &cpu, uint32_t max_extended = 0x80000021, bool sev = true) {
        basic_vendor(cpu, "AuthenticAMD", 0x10);
        cpu.leaf(0x80000000).eax = max_extended;
        cpu.leaf(0x8000001F).eax = sev ? 0x2 : 0x0;
}

static void intel(Cpu &cpu, uint32_t max_leaf = 0x23) {
        basic_vendor(cpu, "GenuineIntel", max_leaf);
}

// The signature needs its four trailing blanks to fill twelve bytes. The highest basic leaf is not
// touched here, so intel() must allow at least 0x21 for the signature to count.
static void tdx(Cpu &cpu, const char *signature = "IntelTDX    ") {
        auto w = fake::cpu_text_words(signature);
        cpu.leaf(0x21) = { 0, w[0], w[2], w[1] };
}

static void hyperv(Cpu &cpu, uint32_t isolation, uint32_t max_leaf = 0x4000000C, const char *vendor = "Microsoft Hv",
                   uint32_t privileges = UINT32_C(1) << 22) {
        auto w = fake::cpu_text_words(vendor);
        // Unlike the basic vendor leaf, the hypervisor leaf holds its text in plain EBX, ECX, EDX
        // order.
        cpu.leaf(0x40000000) = { max_leaf, w[0], w[1], w[2] };
        cpu.leaf(0x40000003).ebx = privileges;
        // Type 2 is stored as 0xF2, so comparing the whole register with the type would fail.
        cpu.leaf(0x4000000C).ebx = 0xF0 | isolation; /* only the low four bits are the type */
}

TEST(vmm, confidential_vm_detection) {
        struct {
                const char *name;
                std::function<void(Cpu &)> setup;
                bool expected;
                // Reading an MSR that the CPU lacks raises a fault, so the path taken matters as
                // much as the result.
                bool msr_read;
                // False even for an SEV-capable AMD guest whose status is clear: the Hyper-V SNP
                // leaves set up there must not be consulted.
                bool hyperv_asked;
        } cases[] = {
                { "no leaves", [](Cpu &) {}, false, false, false },
                { "no hypervisor bit, AMD with SEV",
                  [](Cpu &c) { amd(c); basic_vendor(c, "AuthenticAMD", 0x10, false); c.msrs[sev_msr] = 7; }, false, false, false },
                { "no hypervisor bit, Intel TDX",
                  [](Cpu &c) { intel(c); tdx(c); basic_vendor(c, "GenuineIntel", 0x23, false); }, false, false, false },
                { "AMD, highest extended leaf 0x8000001E",
                  [](Cpu &c) { amd(c, 0x8000001E); hyperv(c, HYPERV_ISOLATION_SNP); c.msrs[sev_msr] = 1; }, false, false, false },
                { "AMD, SEV supported, status clear",
                  [](Cpu &c) { amd(c); hyperv(c, HYPERV_ISOLATION_SNP); c.msrs[sev_msr] = ~UINT64_C(7); }, false, true, false },
                { "AMD SEV", [](Cpu &c) { amd(c); c.msrs[sev_msr] = 1; }, true, true, false },
                { "AMD SEV-ES", [](Cpu &c) { amd(c); c.msrs[sev_msr] = 2; }, true, true, false },
                { "AMD SEV-SNP", [](Cpu &c) { amd(c); c.msrs[sev_msr] = 4; }, true, true, false },
                { "AMD without SEV, Hyper-V SNP", [](Cpu &c) { amd(c, 0x80000021, false); hyperv(c, 2); }, true, false, true },
                { "AMD without SEV, Hyper-V TDX", [](Cpu &c) { amd(c, 0x80000021, false); hyperv(c, 3); }, false, false, true },
                { "AMD without SEV, Hyper-V VBS", [](Cpu &c) { amd(c, 0x80000021, false); hyperv(c, 1); }, false, false, true },
                { "Intel, highest basic leaf 0x20", [](Cpu &c) { intel(c, 0x20); tdx(c); hyperv(c, 3); }, false, false, false },
                { "Intel TDX", [](Cpu &c) { intel(c, 0x21); tdx(c); }, true, false, false },
                { "Intel, TDX signature without its blanks",
                  [](Cpu &c) { intel(c); tdx(c, "IntelTDX\0\0\0\0"); }, false, false, true },
                { "Intel under Hyper-V TDX", [](Cpu &c) { intel(c); hyperv(c, 3); }, true, false, true },
                { "Intel under Hyper-V SNP", [](Cpu &c) { intel(c); hyperv(c, 2); }, false, false, true },
                { "vendor differs in case", [](Cpu &c) { amd(c); basic_vendor(c, "AuthenticAmd", 0x10); c.msrs[sev_msr] = 1; },
                  false, false, false },
                { "another x86 vendor", [](Cpu &c) { amd(c); basic_vendor(c, "HygonGenuine", 0x10); c.msrs[sev_msr] = 1; },
                  false, false, false },
        };

        for (auto &c : cases) {
                Firmware fw;
                c.setup(fw.cpu);
                EXPECT_EQ(running_in_confidential_vm(), c.expected) << c.name;
                EXPECT_EQ(!fw.cpu.msrs_read.empty(), c.msr_read) << c.name;
                if (c.msr_read) {
                        // Comparing the full list also rejects a second read of the same register.
                        EXPECT_EQ(fw.cpu.msrs_read, std::vector<uint32_t>{ sev_msr }) << c.name;
                }
                EXPECT_EQ(fw.cpu.was_read(0x40000000), c.hyperv_asked) << c.name;
        }
}

TEST(vmm, bare_metal_stops_after_two_leaves) {
        Firmware fw;
        amd(fw.cpu);
        // Replaces only leaves 0 and 1, leaving the SEV leaves in place as bait for code that
        // ignores the missing hypervisor bit.
        basic_vendor(fw.cpu, "AuthenticAMD", 0x10, false);
        EXPECT_FALSE(running_in_confidential_vm());
        EXPECT_EQ(fw.cpu.leaves_read, (std::vector<uint32_t>{ 0, 1 }));
}

// The highest hypervisor leaf is accepted from 0x40000005 to 0x4000FFFF inclusive, with a case on
// each side of both limits. Privilege bit 22 must be set and bit 12 clear.
TEST(vmm, hyperv_isolation) {
        struct {
                const char *name;
                std::function<void(Cpu &)> setup;
                bool expected;
        } cases[] = {
                { "isolated SNP partition", [](Cpu &c) { hyperv(c, 2); }, true },
                { "highest leaf 0x40000005", [](Cpu &c) { hyperv(c, 2, 0x40000005); }, true },
                { "highest leaf 0x4000FFFF", [](Cpu &c) { hyperv(c, 2, 0x4000FFFF); }, true },
                { "highest leaf 0x40000004", [](Cpu &c) { hyperv(c, 2, 0x40000004); }, false },
                { "highest leaf 0x40010000", [](Cpu &c) { hyperv(c, 2, 0x40010000); }, false },
                { "vendor differs in case", [](Cpu &c) { hyperv(c, 2, 0x4000000C, "Microsoft hv"); }, false },
                { "another hypervisor", [](Cpu &c) { hyperv(c, 2, 0x4000000C, "KVMKVMKVM\0\0\0"); }, false },
                { "no isolation privilege", [](Cpu &c) { hyperv(c, 2, 0x4000000C, "Microsoft Hv", 0); }, false },
                { "CPU-management privilege",
                  [](Cpu &c) { hyperv(c, 2, 0x4000000C, "Microsoft Hv", (UINT32_C(1) << 22) | (UINT32_C(1) << 12)); }, false },
                { "other type", [](Cpu &c) { hyperv(c, 3); }, false },
        };
        for (auto &c : cases) {
                Firmware fw;
                c.setup(fw.cpu);
                EXPECT_EQ(hyperv_isolation_is(HYPERV_ISOLATION_SNP), c.expected) << c.name;
        }
}

TEST(vmm, every_call_reads_the_cpu_anew) {
        Firmware fw;
        amd(fw.cpu);
        fw.cpu.msrs[sev_msr] = 1;
        EXPECT_TRUE(running_in_confidential_vm());
        // Only the MSR changes, so a result cached by the first call would show up as a wrong
        // true.
        fw.cpu.msrs[sev_msr] = 0;
        EXPECT_FALSE(running_in_confidential_vm());
        EXPECT_EQ(fw.cpu.msrs_read.size(), 2u);
}
