// Builders of the memory an SEV guest finds at boot, for host tests: the
// confidential-computing blob, the SNP secrets page, the SNP CPUID page, a
// setup_data chain and a boot_params block naming it. All of it is page-aligned
// host memory that lives as long as the builder object; host tests run
// identity-mapped, so a builder's address() is the "physical" address.
//
// By default the memory lies below 2 GiB, so that 32-bit fields (the type-7
// setup_data word, cc_blob_pointer) can hold the addresses; placement::high
// puts it above 4 GiB.
//
// Also here: sev_machine_test, a GoogleTest fixture that resets every machine
// fake and fails the test when the hypervisor saw a protocol fault.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "boot/boot_params.h"
#include "fake_sev_machine.h"
#include "sev/cpuid_table.h"
#include "sev/sev_guest.h"

namespace fake {

enum class placement { low, high };

// Zeroed, page-aligned, mapped read-write until destruction.
class aligned_pages {
 public:
  explicit aligned_pages(size_t pages = 1, placement where = placement::low) : size_(pages * 4096) {
    void* memory = MAP_FAILED;
    if (where == placement::low) {
      memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    } else {
      for (uint64_t hint = 0x140000000ull; hint < 0x10000000000ull && memory == MAP_FAILED;
           hint += 0x40000000ull)
        memory = mmap(reinterpret_cast<void*>(hint), size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (memory == MAP_FAILED) throw std::runtime_error("aligned_pages: no memory");
    memory_ = static_cast<uint8_t*>(memory);
  }
  ~aligned_pages() { munmap(memory_, size_); }
  aligned_pages(const aligned_pages&) = delete;
  aligned_pages& operator=(const aligned_pages&) = delete;

  uint8_t* data() const { return memory_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(memory_); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* memory_;
};

// The SNP CPUID page: count and entries, as boot::cpuid_table lays them out.
class cpuid_page {
 public:
  explicit cpuid_page(placement where = placement::low) : memory_(1, where) {}
  boot::cpuid_table& table() const { return *reinterpret_cast<boot::cpuid_table*>(memory_.data()); }
  uint64_t address() const { return memory_.address(); }
  // Appends an entry and counts it (beyond the capacity only the count grows).
  cpuid_page& add(uint32_t leaf, uint32_t subleaf, arch::cpuid_result registers, uint64_t xcr0_in = 0,
                  uint64_t xss_in = 0) {
    boot::cpuid_table& t = table();
    if (t.count < boot::cpuid_table_capacity) {
      boot::cpuid_table_entry& entry = t.entries[t.count];
      entry = {};
      entry.leaf = leaf;
      entry.subleaf = subleaf;
      entry.xcr0_in = xcr0_in;
      entry.xss_in = xss_in;
      entry.eax = registers.eax;
      entry.ebx = registers.ebx;
      entry.ecx = registers.ecx;
      entry.edx = registers.edx;
    }
    ++t.count;
    return *this;
  }
  cpuid_page& set_count(uint32_t count) {
    table().count = count;
    return *this;
  }

 private:
  aligned_pages memory_;
};

// The SNP secrets page; only the SVSM fields are given names.
class secrets_page {
 public:
  explicit secrets_page(placement where = placement::low) : memory_(1, where) {}
  uint8_t* bytes() const { return memory_.data(); }
  uint64_t address() const { return memory_.address(); }
  secrets_page& svsm(uint64_t size, uint64_t calling_area, uint8_t guest_vmpl) {
    memcpy(bytes() + boot::secrets_field::svsm_size, &size, sizeof size);
    memcpy(bytes() + boot::secrets_field::svsm_calling_area, &calling_area, sizeof calling_area);
    bytes()[boot::secrets_field::svsm_guest_vmpl] = guest_vmpl;
    return *this;
  }

 private:
  aligned_pages memory_;
};

// The 40-byte blob at the start of its own page, magic already set.
class cc_blob_page {
 public:
  explicit cc_blob_page(placement where = placement::low) : memory_(1, where) {
    blob().magic = boot::cc_blob_magic;
    blob().version = 1;
  }
  boot::cc_blob& blob() const { return *reinterpret_cast<boot::cc_blob*>(memory_.data()); }
  uint64_t address() const { return memory_.address(); }
  cc_blob_page& cpuid(uint64_t address, uint32_t length = 4096) {
    blob().cpuid_page_address = address;
    blob().cpuid_page_length = length;
    return *this;
  }
  cc_blob_page& cpuid(const cpuid_page& page, uint32_t length = 4096) { return cpuid(page.address(), length); }
  cc_blob_page& secrets(uint64_t address, uint32_t length = 4096) {
    blob().secrets_page_address = address;
    blob().secrets_page_length = length;
    return *this;
  }
  cc_blob_page& secrets(const secrets_page& page, uint32_t length = 4096) {
    return secrets(page.address(), length);
  }

 private:
  aligned_pages memory_;
};

// A setup_data chain in one low region: records in the order added, each
// linked from the one before. head() is 0 while the chain is empty.
class setup_data_chain {
 public:
  explicit setup_data_chain(size_t pages = 4) : memory_(pages) {}
  uint64_t head() const { return offsets_.empty() ? 0 : memory_.address() + offsets_.front(); }
  setup_data_chain& add(uint32_t type, const std::vector<uint8_t>& data) {
    size_t offset = used_;
    size_t end = offset + sizeof(boot::setup_data) + data.size();
    if (end > memory_.size()) throw std::length_error("setup_data_chain: region full");
    boot::setup_data record{0, type, uint32_t(data.size())};
    memcpy(memory_.data() + offset, &record, sizeof record);
    if (!data.empty()) memcpy(memory_.data() + offset + sizeof record, data.data(), data.size());
    if (!offsets_.empty()) {
      uint64_t next = memory_.address() + offset;
      memcpy(memory_.data() + offsets_.back(), &next, sizeof next);
    }
    offsets_.push_back(offset);
    used_ = (end + 7) & ~size_t(7);
    return *this;
  }
  // A type-7 record whose first data word is the blob's 32-bit address.
  setup_data_chain& add_cc_blob(uint32_t blob_address) {
    std::vector<uint8_t> data(sizeof blob_address);
    memcpy(data.data(), &blob_address, sizeof blob_address);
    return add(boot::cc_blob_record, data);
  }
  boot::setup_data& record(size_t index) const {
    return *reinterpret_cast<boot::setup_data*>(memory_.data() + offsets_.at(index));
  }

 private:
  aligned_pages memory_;
  std::vector<size_t> offsets_;
  size_t used_ = 0;
};

// A zeroed boot_params block (one low page).
class boot_params_block {
 public:
  boot_params_block() : memory_(1) {}
  boot::boot_params& params() const { return *reinterpret_cast<boot::boot_params*>(memory_.data()); }
  boot::boot_params* get() const { return &params(); }
  boot_params_block& setup_data(const setup_data_chain& chain) {
    params().header_copy.setup_data_head = chain.head();
    return *this;
  }

 private:
  aligned_pages memory_;
};

// CPUID of an SEV-capable processor: leaf 0x80000000 reaching 0x8000001F and
// leaf 0x8000001F with EAX (bit 1 SEV, 3 SEV-ES, 4 SNP, 28 SVSM present) and EBX
// (bits 5:0 the encryption bit, bit 31 no touch needed before validation).
// Written to the processor's map and the hypervisor's, which a guest whose
// CPUID traps asks instead.
inline void sev_capable_cpuid(uint32_t eax = 0x1b, uint32_t ebx = 51) {
  for (auto* answers : {&processor.cpuid, &sev.hv.cpuid}) {
    (*answers)[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
    (*answers)[{0x8000001f, 0}] = {eax, ebx, 0, 0};
  }
}

// Resets the processor, paging and SEV machine fakes before each test; after
// it, every protocol fault the hypervisor recorded fails the test.
class sev_machine_test : public ::testing::Test {
 protected:
  void SetUp() override { reset_all_machines(); }
  void TearDown() override {
    for (const std::string& fault : sev.errors) ADD_FAILURE() << "hypervisor: " << fault;
  }
};

}  // namespace fake
