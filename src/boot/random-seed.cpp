#include "random-seed.h"

#include "../fundamental/sha256-fundamental.h"
#include "efi/protocol/rng.h"
#include "efivars.h"
#include "util.h"

static constexpr char random_seed_label[] = "korvane-boot random seed label v1";
static constexpr char16_t random_seed_path[] = u"\\loader\\random-seed";
static constexpr char16_t system_token_variable[] = u"LoaderSystemToken";
static constexpr EFI_GUID random_seed_table_guid = LINUX_EFI_RANDOM_SEED_TABLE_GUID;

static constexpr size_t random_seed_size = SHA256_DIGEST_SIZE;
static constexpr uint64_t random_seed_file_min = 32, random_seed_file_max = 32768;
/* An earlier table is hashed and, once replaced, wiped for as many bytes as it states; this caps
 * what a broken predecessor's size field can make us read and write. */
static constexpr uint32_t random_seed_table_max = 512;

/* The size as 8 little-endian bytes, then the bytes. */
static void hash_sized(sha256_state *hash, const void *data, uint64_t size) {
        uint8_t le[8];
        for (size_t i = 0; i < sizeof(le); i++)
                le[i] = (uint8_t) (size >> (8 * i));
        sha256_process_bytes(le, sizeof(le), hash);
        sha256_process_bytes(data, size, hash);
}

static EFI_STATUS acquire_rng(uint8_t ret[random_seed_size]) {
        EFI_RNG_PROTOCOL *rng = nullptr;
        EFI_STATUS err = locate_protocol(&rng);
        if (err != EFI_SUCCESS)
                return err;
        if (!rng)
                return EFI_UNSUPPORTED;

        err = rng->GetRNG(rng, nullptr, random_seed_size, ret);
        if (err == EFI_NOT_READY)
                return err;
        if (err != EFI_SUCCESS)
                return log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
        return EFI_SUCCESS;
}

static EFI_STATUS acquire_system_token(void **ret, size_t *ret_size) {
        pool_ptr<uint8_t> data;
        uint64_t size = 0;
        EFI_STATUS err = efivar_get_raw(&loader_guid, system_token_variable, (void **) data.out(), &size);
        if (err == EFI_NOT_FOUND)
                return err;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
        if (size == 0)
                return log_error_status(EFI_NOT_FOUND, "System token too short, ignoring.");

        *ret = data.release();
        *ret_size = size;
        return EFI_SUCCESS;
}

static random_seed_table *find_previous_table(void) {
        for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
                if (efi_guid_equal(&ST->ConfigurationTable[i].VendorGuid, &random_seed_table_guid))
                        return (random_seed_table *) ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

/* Everything one refresh holds, released on every way out in this order. */
struct seed_work {
        EFI_FILE_PROTOCOL *root_dir;
        sha256_state hash;
        uint8_t key[random_seed_size];
        uint8_t seed[random_seed_size]; /* first the RNG's bytes, later the file's new seed */
        EFI_FILE_INFO *info = nullptr;
        EFI_FILE_PROTOCOL *handle = nullptr;
        void *token = nullptr;
        size_t token_size = 0;
        uint8_t *file_buffer = nullptr;
        random_seed_table *new_table = nullptr;

        explicit seed_work(EFI_FILE_PROTOCOL *dir) : root_dir(dir) {}
        seed_work(const seed_work &) = delete;
        seed_work &operator=(const seed_work &) = delete;

        ~seed_work() {
                memset(&hash, 0, sizeof(hash));
                memset(key, 0, sizeof(key));
                memset(seed, 0, sizeof(seed));
                if (info)
                        BS->FreePool(info);
                if (handle)
                        handle->Close(handle);
                /* Also on the ways out before the token was hashed and wiped. */
                if (token) {
                        memset(token, 0, token_size);
                        BS->FreePool(token);
                }
                if (file_buffer)
                        BS->FreePool(file_buffer);
                if (new_table)
                        BS->FreePool(new_table);
                root_dir->Close(root_dir);
        }
};

static void derive(const uint8_t key[random_seed_size], uint8_t label, sha256_state *hash, uint8_t *out) {
        sha256_init(hash);
        sha256_process_bytes(key, random_seed_size, hash);
        sha256_process_bytes(&label, 1, hash);
        sha256_finish(hash, out);
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
        assert(root_dir);

        seed_work w(root_dir);
        EFI_STATUS err;
        /* Firmware entropy: an earlier seed table of at least 32 bytes, or the RNG. Without it only
         * a system token, and only outside Secure Boot, makes the new seeds worth writing. */
        bool firmware_entropy = false;

        sha256_init(&w.hash);
        sha256_process_bytes(random_seed_label, sizeof(random_seed_label) - 1, &w.hash);

        random_seed_table *previous = find_previous_table();
        uint32_t previous_size = 0;
        if (previous) {
                previous_size = min_u(previous->size, random_seed_table_max);
                hash_sized(&w.hash, previous->seed, previous_size);
                if (previous->size >= random_seed_size)
                        firmware_entropy = true;
        } else
                hash_sized(&w.hash, nullptr, 0);

        err = acquire_rng(w.seed);
        if (err == EFI_SUCCESS) {
                hash_sized(&w.hash, w.seed, sizeof(w.seed));
                firmware_entropy = true;
        } else {
                /* Under Secure Boot a token variable cannot stand in for the firmware. */
                if (!firmware_entropy && secure_boot_on())
                        return err;
                hash_sized(&w.hash, nullptr, 0);
        }

        err = acquire_system_token(&w.token, &w.token_size);
        if (err != EFI_SUCCESS) {
                if (!firmware_entropy)
                        return err;
                hash_sized(&w.hash, nullptr, 0);
        } else {
                if (!firmware_entropy && w.token_size < random_seed_size)
                        return EFI_NOT_FOUND;
                hash_sized(&w.hash, w.token, w.token_size);
                memset(w.token, 0, w.token_size);
        }

        err = w.root_dir->Open(w.root_dir, &w.handle, random_seed_path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
        if (err == EFI_NOT_FOUND || err == EFI_WRITE_PROTECTED)
                return err;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open random seed file: %m");

        err = get_file_info(w.handle, &w.info);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to get file info for random seed: %m");
        uint64_t file_size = w.info->FileSize;
        if (file_size < random_seed_file_min)
                return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too short.");
        if (file_size > random_seed_file_max)
                return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");

        w.file_buffer = (uint8_t *) xmalloc(file_size);
        UINTN size = file_size;
        err = w.handle->Read(w.handle, &size, w.file_buffer);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to read random seed file: %m");
        if (size != file_size) {
                memset(w.file_buffer, 0, min_u((uint64_t) size, file_size));
                return log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
        }
        hash_sized(&w.hash, w.file_buffer, file_size);
        /* From here on the buffer is the zeros that overwrite the file's tail. */
        memset(w.file_buffer, 0, file_size);

        err = w.handle->SetPosition(w.handle, 0);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to seek to beginning of random seed file: %m");

        uint64_t counter = 0;
        err = BS->GetNextMonotonicCount(&counter);
        if (err != EFI_SUCCESS && !firmware_entropy)
                return log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
        hash_sized(&w.hash, &counter, sizeof(counter));

        EFI_TIME now = {};
        if (RT->GetTime(&now, nullptr) == EFI_SUCCESS)
                hash_sized(&w.hash, &now, sizeof(now));
        else
                hash_sized(&w.hash, nullptr, 0);

        sha256_finish(&w.hash, w.key);
        derive(w.key, 0, &w.hash, w.seed);

        if (file_size > random_seed_size) {
                err = w.handle->SetPosition(w.handle, random_seed_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to seek to offset of random seed file: %m");

                size = file_size - random_seed_size;
                err = w.handle->Write(w.handle, &size, w.file_buffer);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to write random seed file: %m");
                if (size != file_size - random_seed_size)
                        return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");

                err = w.handle->Flush(w.handle);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to flush random seed file: %m");

                err = w.handle->SetPosition(w.handle, 0);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
        }

        size = random_seed_size;
        err = w.handle->Write(w.handle, &size, w.seed);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to write random seed file: %m");
        if (size != random_seed_size)
                return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");

        /* The file must hold its new seed before the kernel gets the other one. */
        err = w.handle->Flush(w.handle);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to flush random seed file: %m");

        random_seed_table *table = nullptr;
        err = BS->AllocatePool(EfiACPIReclaimMemory, offsetof(random_seed_table, seed) + random_seed_size,
                               (void **) &table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to allocate EFI table for random seed: %m");
        w.new_table = table;
        w.new_table->size = random_seed_size;
        derive(w.key, 1, &w.hash, w.new_table->seed);

        err = BS->InstallConfigurationTable(&random_seed_table_guid, w.new_table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to install EFI table for random seed: %m");
        w.new_table = nullptr; /* the configuration table's now */

        /* Only once the new table stands in its place may the earlier seed go. */
        if (previous) {
                if (previous_size > 0)
                        memset(previous->seed, 0, previous_size);
                previous->size = 0;
                BS->FreePool(previous);
        }
        return EFI_SUCCESS;
}
