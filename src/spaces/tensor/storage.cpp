#include "spaces/tensor/storage.hpp"

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "spaces/tensor/tensor.hpp"

namespace tovrel {
namespace {

// Large buffers are touched page by page on first write; with 4 KiB pages a 64 MiB copy
// spends most of its time in page faults. Asking for transparent huge pages (as numpy does
// for its large arrays) removes most of them. It is only a hint: failure changes nothing.
void advise_huge_pages(std::uint8_t* data, std::size_t len) {
  constexpr std::size_t kThreshold = std::size_t{4} << 20;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (len < kThreshold) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + len) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A large observation arrives every step in a buffer of the same size. Handed back to the
// allocator, a freed buffer's pages go back to the system, and the next step's buffer faults
// every page in again: for a 3 MB frame that costs several times the copy that fills it. So a
// few freed large buffers are kept and handed out again for the same size; small buffers gain
// nothing from it (the allocator keeps their pages).
class SpareBuffers {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{256} << 10;
  static constexpr std::size_t kMaxBuffers = 4;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  std::uint8_t* take(std::size_t capacity) {
    if (capacity < kMinBytes || capacity > kMaxBytes) return nullptr;
    std::lock_guard lock(mutex_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].capacity != capacity) continue;
      std::uint8_t* buffer = kept_[i].buffer;
      held_ -= capacity;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return buffer;
    }
    return nullptr;
  }

  // False when the buffer is not kept: the caller frees it.
  bool keep(std::uint8_t* buffer, std::size_t capacity) {
    if (capacity < kMinBytes || capacity > kMaxBytes) return false;
    std::lock_guard lock(mutex_);
    kept_.push_back({buffer, capacity});
    held_ += capacity;
    // The oldest go first: a run that changed frame sizes leaves its old size behind.
    while (kept_.size() > kMaxBuffers || held_ > kMaxBytes) {
      delete[] kept_.front().buffer;
      held_ -= kept_.front().capacity;
      kept_.erase(kept_.begin());
    }
    return true;
  }

 private:
  struct Kept {
    std::uint8_t* buffer;
    std::size_t capacity;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t held_ = 0;
};

// Never destroyed: a storage may be freed while static objects are torn down at exit.
SpareBuffers& spare_buffers() {
  static auto* buffers = new SpareBuffers;
  return *buffers;
}

}  // namespace

void AlignedBytes::Release::operator()(std::uint8_t* buffer) const noexcept {
  if (!spare_buffers().keep(buffer, capacity)) delete[] buffer;
}

AlignedBytes AlignedBytes::allocate(std::size_t len) {
  AlignedBytes out;
  // len + 63 cannot wrap for any length a tensor can describe (nbytes fits its storage or
  // a checked product); a wrap would only under-allocate, so it is refused loudly instead.
  const std::size_t capacity =
      len > SIZE_MAX - (kAlignment - 1) ? SIZE_MAX : len + (kAlignment - 1);
  if (std::uint8_t* spare = spare_buffers().take(capacity)) {
    out.buf_ = std::unique_ptr<std::uint8_t[], Release>(spare, Release{capacity});
  } else {
    out.buf_ = std::unique_ptr<std::uint8_t[], Release>(new std::uint8_t[capacity], Release{capacity});
    advise_huge_pages(out.buf_.get(), capacity);
  }
  const auto address = reinterpret_cast<std::uintptr_t>(out.buf_.get());
  out.offset_ = (kAlignment - address % kAlignment) % kAlignment;
  std::memset(out.buf_.get(), 0, out.offset_);
  out.len_ = len;
  return out;
}

Storage AlignedBytes::copy_from_slice(std::span<const std::uint8_t> bytes) {
  AlignedBytes out = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(out.mutable_bytes().data(), bytes.data(), bytes.size());
  return Storage::aligned(std::move(out));
}

Storage AlignedBytes::copy_from_tensor(std::size_t byte_count, const Tensor& tensor) {
  AlignedBytes out = allocate(byte_count);
  tensor.copy_contiguous_to(out.mutable_bytes());
  return Storage::aligned(std::move(out));
}

Storage AlignedBytes::concat_tensors(std::size_t byte_count, std::span<const Tensor> tensors) {
  AlignedBytes out = allocate(byte_count);
  std::span<std::uint8_t> rest = out.mutable_bytes();
  for (const Tensor& tensor : tensors) {
    const std::size_t size = std::min<std::size_t>(tensor.nbytes(), rest.size());
    tensor.copy_contiguous_to(rest.first(size));
    rest = rest.subspan(size);
  }
  return Storage::aligned(std::move(out));
}

Storage Storage::aligned(AlignedBytes bytes) {
  auto shared = std::make_shared<const AlignedBytes>(std::move(bytes));
  Storage storage;
  storage.data_ = shared->bytes().data();
  storage.size_ = shared->len();
  storage.variant_ = Variant::Aligned;
  storage.owner_ = std::move(shared);
  return storage;
}

Storage Storage::adopted(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  Storage storage;
  storage.data_ = shared->data();
  storage.size_ = shared->size();
  storage.variant_ = Variant::Adopted;
  storage.owner_ = std::move(shared);
  return storage;
}

Storage Storage::adopted(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
  Storage storage;
  storage.owner_ = std::move(owner);
  storage.data_ = bytes.data();
  storage.size_ = bytes.size();
  storage.variant_ = Variant::Adopted;
  return storage;
}

std::string Storage::to_debug_string() const {
  if (variant_ == Variant::Aligned) {
    const auto* aligned = static_cast<const AlignedBytes*>(owner_.get());
    return fmt::format("Storage(Aligned(AlignedBytes {{ offset: {}, len: {} }}))",
                       aligned->offset(), aligned->len());
  }
  return fmt::format("Storage(Adopted(len: {}))", size_);
}

}  // namespace tovrel
