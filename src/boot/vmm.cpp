/*
 * Decides from CPUID, and on AMD also from one model-specific register, whether the code runs
 * inside a confidential guest. The entry point first requires a hypervisor, then branches on the
 * CPU vendor to the SEV or the TDX check. Both can fall back to the isolation type that Hyper-V
 * reports.
 */
#include "vmm.h"

#include "cpu.h"

#define CPUID_1_ECX_HYPERVISOR (UINT32_C(1) << 31)
#define CPUID_8000001F_EAX_SEV (UINT32_C(1) << 1)
#define MSR_AMD64_SEV 0xC0010131u
#define MSR_AMD64_SEV_ANY_ACTIVE UINT64_C(0x7) /* SEV, SEV-ES, SEV-SNP */
#define HYPERV_CPUID_MAX_LOW 0x40000005u
#define HYPERV_CPUID_MAX_HIGH 0x4000FFFFu
#define HYPERV_FEATURES_EBX_ISOLATION (UINT32_C(1) << 22)
#define HYPERV_FEATURES_EBX_CPU_MANAGEMENT (UINT32_C(1) << 12)
#define HYPERV_ISOLATION_TYPE_MASK 0xFu

/* A 12-byte vendor text spread over three registers, in the order the leaf defines. */
static bool vendor_is(uint32_t a, uint32_t b, uint32_t c, const char (&text)[13]) {
        // Bytes come out lowest first: i = 5 reads bits 8 to 15 of the second register.
        const uint32_t regs[3] = { a, b, c };
        for (unsigned i = 0; i < 12; i++)
                if ((char) (regs[i / 4] >> (8 * (i % 4))) != text[i])
                        return false;
        return true;
}

bool hyperv_isolation_is(uint32_t isolation_type) {
        cpuid_result hv = cpu_cpuid(0x40000000, 0);
        // eax is the highest hypervisor leaf; a value outside this range rules Hyper-V out before
        // the vendor text is compared.
        if (hv.eax < HYPERV_CPUID_MAX_LOW || hv.eax > HYPERV_CPUID_MAX_HIGH)
                return false;
        if (!vendor_is(hv.ebx, hv.ecx, hv.edx, "Microsoft Hv"))
                return false;

        /* A partition that manages CPUs is the host side, never an isolated guest. */
        cpuid_result features = cpu_cpuid(0x40000003, 0);
        if (!(features.ebx & HYPERV_FEATURES_EBX_ISOLATION) || (features.ebx & HYPERV_FEATURES_EBX_CPU_MANAGEMENT))
                return false;

        cpuid_result isolation = cpu_cpuid(0x4000000C, 0);
        return (isolation.ebx & HYPERV_ISOLATION_TYPE_MASK) == isolation_type;
}

static bool amd_sev_active(void) {
        // Leaf 0x8000001F can be asked only if the highest extended leaf reaches it.
        if (cpu_cpuid(0x80000000, 0).eax <= 0x8000001E)
                return false;

        if (!(cpu_cpuid(0x8000001F, 0).eax & CPUID_8000001F_EAX_SEV))
                return hyperv_isolation_is(HYPERV_ISOLATION_SNP);

        /* The status register exists only where the leaf reports SEV support. */
        return (cpu_read_msr(MSR_AMD64_SEV) & MSR_AMD64_SEV_ANY_ACTIVE) != 0;
}

static bool intel_tdx_active(uint32_t max_basic_leaf) {
        if (max_basic_leaf < 0x21)
                return false;

        // The text is read in the order ebx, edx, ecx, and four blanks pad it to 12 bytes.
        cpuid_result tdx = cpu_cpuid(0x21, 0);
        if (vendor_is(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    "))
                return true;

        return hyperv_isolation_is(HYPERV_ISOLATION_TDX);
}

bool running_in_confidential_vm(void) {
        // eax, the highest basic leaf, is kept for the TDX check; zero means that leaf 1 cannot be
        // asked.
        cpuid_result basic = cpu_cpuid(0, 0);
        if (basic.eax == 0)
                return false;

        /* Bare metal stops here. */
        if (!(cpu_cpuid(1, 0).ecx & CPUID_1_ECX_HYPERVISOR))
                return false;

        if (vendor_is(basic.ebx, basic.edx, basic.ecx, "AuthenticAMD"))
                return amd_sev_active();
        if (vendor_is(basic.ebx, basic.edx, basic.ecx, "GenuineIntel"))
                return intel_tdx_active(basic.eax);
        return false;
}
