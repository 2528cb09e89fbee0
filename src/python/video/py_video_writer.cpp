// `PyVideoWriter`: the Python face of the native AV1/MP4 recorder. `write_frame` copies the
// caller's buffer once, under the interpreter lock, and hands the copy to the encoder
// thread's queue with the lock released (it may wait there for room); `finish` releases the
// lock for its whole wait. A slot lock serialises calls from several Python threads; the
// first `finish` leaves the writer finished, whatever its outcome.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "python/lib/binding.hpp"
#include "python/registration.hpp"
#include "video/video_writer.hpp"

namespace tovrel::python {
namespace {

struct VideoWriterSlot {
  std::mutex mutex;
  std::optional<video::VideoWriter> writer;  // empty once finished
};
using VideoWriterHandle = std::unique_ptr<VideoWriterSlot>;

VideoWriterSlot& slot_of(PyObject* self) { return *native_value<VideoWriterHandle>(self); }

constexpr const char* kAlreadyFinished = "video writer already finished";

// The caller's buffer, held from acquisition to release.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Any layout of unsigned bytes; other item types are a BufferError, an object without the
  // buffer protocol the interpreter's TypeError.
  bool acquire(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) < 0) {
      view_.obj = nullptr;
      return false;
    }
    if (view_.itemsize != 1 || !unsigned_byte_format(view_.format)) {
      PyErr_Format(PyExc_BufferError,
                   "buffer contents are not compatible with the unsigned byte type (format '%s', item size %zd)",
                   view_.format != nullptr ? view_.format : "B", view_.itemsize);
      return false;
    }
    return true;
  }

  // The bytes in C order: the one copy a frame costs on the caller's side.
  bool copy(std::vector<std::uint8_t>& out) const {
    const auto length = static_cast<std::size_t>(view_.len);
    if (PyBuffer_IsContiguous(&view_, 'C')) {
      // One pass: the vector is filled as it is allocated, never zeroed first.
      const auto* bytes = static_cast<const std::uint8_t*>(view_.buf);
      out.assign(bytes, bytes + length);
      return true;
    }
    out.resize(length);
    return length == 0 || PyBuffer_ToContiguous(out.data(), &view_, view_.len, 'C') == 0;
  }

 private:
  static bool unsigned_byte_format(const char* format) {
    if (format == nullptr) return true;
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
    return std::strcmp(format, "B") == 0;
  }

  Py_buffer view_{};
};

PyObject* video_writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<5> signature{
        "PyVideoWriter", {{{"path"}, {"width"}, {"height"}, {"fps", Default}, {"quality", Default}}}};
    std::array<PyObject*, 5> values{};
    if (!parse_tuple_arguments(signature, args, kwargs, values)) return nullptr;
    std::string path;
    std::uint32_t width = 0, height = 0, fps = 30;
    std::uint8_t quality = 60;
    if (!convert_argument(values[0], "path", path)) return nullptr;
    if (!convert_unsigned_argument(values[1], "width", width) ||
        !convert_unsigned_argument(values[2], "height", height) || !convert_unsigned_argument(values[3], "fps", fps) ||
        !convert_unsigned_argument(values[4], "quality", quality)) {
      return nullptr;
    }
    // Opening is quick (the file and the thread); it keeps the interpreter lock.
    auto writer = video::VideoWriter::open(path, width, height, fps, quality);
    if (!writer) return raise(PyExc_RuntimeError, writer.error().to_string());
    auto slot = std::make_unique<VideoWriterSlot>();
    slot->writer.emplace(std::move(*writer));
    return allocate_native(type, std::move(slot));
  });
}

PyObject* video_writer_write_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> signature{"PyVideoWriter.write_frame",
                                            {{{"buf"}, {"width"}, {"height"}, {"channels"}}}};
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ByteBuffer buffer;
    if (!buffer.acquire(values[0])) return nullptr;
    std::uint32_t width = 0, height = 0, channels = 0;
    if (!convert_unsigned_argument(values[1], "width", width) ||
        !convert_unsigned_argument(values[2], "height", height) ||
        !convert_unsigned_argument(values[3], "channels", channels)) {
      return nullptr;
    }
    std::vector<std::uint8_t> pixels;
    if (!buffer.copy(pixels)) return nullptr;
    std::optional<std::string> failure;
    {
      ReleasedLock released;
      VideoWriterSlot& slot = slot_of(self);
      std::lock_guard lock(slot.mutex);
      if (!slot.writer) {
        failure = kAlreadyFinished;
      } else if (auto queued = slot.writer->write_frame(std::move(pixels), width, height, channels); !queued) {
        failure = queued.error().to_string();
      }
    }
    if (failure) return raise(PyExc_RuntimeError, *failure);
    Py_RETURN_NONE;
  });
}

PyObject* video_writer_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<0> signature{"PyVideoWriter.finish", {}};
    std::array<PyObject*, 0> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    std::optional<std::expected<video::RecordingSummary, video::VideoError>> outcome;
    {
      ReleasedLock released;
      std::optional<video::VideoWriter> writer;
      {
        VideoWriterSlot& slot = slot_of(self);
        std::lock_guard lock(slot.mutex);
        if (slot.writer) {
          writer.emplace(std::move(*slot.writer));
          slot.writer.reset();
        }
      }
      if (writer) outcome = writer->finish();
    }
    if (!outcome) return raise(PyExc_RuntimeError, kAlreadyFinished);
    if (!*outcome) return raise(PyExc_RuntimeError, outcome->error().to_string());
    const video::RecordingSummary& summary = **outcome;
    return Py_BuildValue("(kkk)", static_cast<unsigned long>(summary.frame_count),
                         static_cast<unsigned long>(summary.width), static_cast<unsigned long>(summary.height));
  });
}

// A writer dropped unfinished is completed by its encoder thread, which the destructor
// joins; that thread never needs the interpreter, so other Python threads run meanwhile.
void video_writer_dealloc(PyObject* self) {
  if (interpreter_is_finalizing()) {
    dealloc_native<VideoWriterHandle>(self);
    return;
  }
  VideoWriterHandle slot = std::move(native_value<VideoWriterHandle>(self));
  {
    ReleasedLock released;
    slot.reset();
  }
  dealloc_native<VideoWriterHandle>(self);
}

PyMethodDef video_writer_methods[] = {
    {"write_frame", fast_call<video_writer_write_frame>(), METH_FASTCALL | METH_KEYWORDS,
     "write_frame($self, buf, width, height, channels)\n--\n\n"
     "Queue one contiguous HWC uint8 frame (channels = 1, 3 or 4) for encoding.\n\n"
     "buf is any buffer of unsigned bytes (bytes, bytearray, a memoryview, a numpy array, a\n"
     "Tensor), read through the buffer protocol in C order: the only copy on the Python side\n"
     "is the one handed to the encoder thread. Waits while three frames are queued. An\n"
     "encoding failure surfaces on a later call or at finish(), never silently."},
    {"finish", fast_call<video_writer_finish>(), METH_FASTCALL | METH_KEYWORDS,
     "finish($self)\n--\n\n"
     "Drain the encoder and finalize the file; returns (frame_count, width, height)."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot video_writer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(video_writer_dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "PyVideoWriter(path, width, height, fps=30, quality=60)\n--\n\n"
                    "A native AV1 recorder that encodes HWC uint8 frames to an .mp4 file on a dedicated\n"
                    "encoder thread (no ffmpeg). The Python recorder builds one per recording and feeds it\n"
                    "one camera's frames per step; write_frame only copies the frame and queues it, so the\n"
                    "evaluation loop steps the environment while earlier frames are encoded.")},
    {Py_tp_new, reinterpret_cast<void*>(video_writer_new)},
    {Py_tp_methods, video_writer_methods},
    {0, nullptr}};

PyType_Spec video_writer_spec = native_class_spec<VideoWriterHandle>("tovrel._tovrel.PyVideoWriter",
                                                                     video_writer_slots, Constructible::Yes);
ClassCell video_writer_class(&video_writer_spec);

}  // namespace

int register_video_writer_class(PyObject* module) { return add_class(module, video_writer_class); }

}  // namespace tovrel::python
