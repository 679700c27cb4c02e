/* One boot of the shipped image shape on the firmware fake, with an .initrd of the size given
 * in MiB: prints what the firmware copied and hashed on the stub's behalf. The stub's own
 * instruction count comes from running this under callgrind (bench/boot-bench). */
#include <cstdio>
#include <cstdlib>

#include "firmware/fake.h"
#include "firmware/image-loader.h"
#include "firmware/stub-image.h"
#include "firmware/tpm.h"

int main(int argc, char **argv) {
        size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1;

        fake::Firmware fw;
        fake::Tpm tpm(fw);
        fake::CcMeasurement cc(fw);
        fake::ImageLoader loader(fw);
        auto sections = fake::shipped_sections(mib << 20);
        fake::StubImage img(fw, sections);

        /* The kernel returns at once; what it would read through LoadFile2 is its own copy. */
        loader.on_start = [](fake::LoadedImage &) { return EFI_SUCCESS; };

        uint64_t payload = 0, pieces = 0;
        for (auto &s : sections) {
                if (s.name == ".sbat")
                        continue;
                payload += s.data.size();
                if (s.name == ".initrd")
                        pieces += s.data.size();
        }
        /* The os-release archive: .extra, .extra/os-release with the text padded to 4, trailer. */
        pieces += 120 + 128 + ((sections[0].data.size() + 3) & ~(size_t) 3) + 124;

        uint64_t copied_before = fw.bytes_copied;
        auto status = fw.run_entry();
        uint64_t copied = fw.bytes_copied - copied_before;

        printf("initrd %zu MiB: payload %llu bytes, initrd pieces %llu bytes\n", mib, (unsigned long long) payload,
               (unsigned long long) pieces);
        printf("  copied (CopyMem)            %12llu bytes  %.4f per payload byte  %.4f per piece byte\n",
               (unsigned long long) copied, (double) copied / payload, (double) copied / pieces);
        printf("  hashed (TCG2 extend)        %12llu bytes  %.4f per payload byte\n",
               (unsigned long long) tpm.bytes_hashed, (double) tpm.bytes_hashed / payload);
        printf("  hashed (CC extend)          %12llu bytes  %.4f per payload byte\n",
               (unsigned long long) cc.bytes_hashed, (double) cc.bytes_hashed / payload);
        printf("  extends: TCG2 %zu, CC %zu; page allocations %u; boot status %s\n", tpm.extends.size(),
               cc.extends.size(), fw.calls(fake::Call::AllocatePages), status ? "returned" : "halted");
        return 0;
}
