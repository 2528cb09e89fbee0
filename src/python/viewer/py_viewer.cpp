// `PyViewer`: the Python class over the live viewer. It converts arguments, holds the viewer
// until close() and answers the empty values afterwards; everything drawn, served or
// measured is the viewer's. Methods keep the interpreter lock: feeding is a throttle check,
// a conversion and an encode, and never waits for the terminal or a browser.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "python/lib/binding.hpp"
#include "python/registration.hpp"
#include "viewer/viewer.hpp"

namespace tovrel::python {

namespace {

struct ViewerSlot {
  std::mutex mutex;
  std::optional<viewer::Viewer> viewer;
};
using SlotPointer = std::unique_ptr<ViewerSlot>;

// `use(viewer)` under the slot's lock while the viewer is open. Once closed, nothing is
// called and the answer is the empty value (false, None, []).
template <typename Use>
auto with_viewer(PyObject* self, Use&& use) {
  using Result = std::invoke_result_t<Use, viewer::Viewer&>;
  // The slot sits behind the unique_ptr stored in the Python object, so its mutex keeps one
  // address for the object's whole life.
  ViewerSlot& slot = *native_value<SlotPointer>(self);
  std::lock_guard lock(slot.mutex);
  // A void-returning use has no value to default-construct, so it gets its own branch: when the
  // viewer is closed the call is simply skipped.
  if constexpr (std::is_void_v<Result>) {
    if (slot.viewer) use(*slot.viewer);
  } else {
    // Result{} is false for a bool, nullopt for an optional label and an empty vector for
    // warnings; the methods turn these into False, None and [].
    if (!slot.viewer) return Result{};
    return use(*slot.viewer);
  }
}

// The frame bytes: bytes and bytearray as they are, a one-dimensional unsigned-byte buffer
// (a uint8 numpy array) read straight, any other sequence item by item; str is refused.
class FrameBytes {
 public:
  // A view is still held only when the in-place unsigned-byte path kept it, because bytes_ points
  // into it; every other path resets view_ to an empty Py_buffer, whose obj is null.
  ~FrameBytes() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  bool read(PyObject* object) {
    // bytes and bytearray are spanned in their own storage, with no copy, so the span is only good
    // while the argument object is.
    if (PyBytes_Check(object)) {
      bytes_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
      return true;
    }
    if (PyByteArray_Check(object)) {
      bytes_ = {reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object)),
                static_cast<std::size_t>(PyByteArray_GET_SIZE(object))};
      return true;
    }
    // str is refused here with a type message rather than being left to the buffer and sequence
    // paths below.
    if (PyUnicode_Check(object)) {
      raise_not_instance(object, "bytes");
      return false;
    }
    // PyBUF_C_CONTIGUOUS makes buf..len the whole array in row order; PyBUF_FORMAT asks for the
    // format string so it can be checked. A failed request leaves an error set, which is cleared
    // below before the sequence path.
    if (PyObject_CheckBuffer(object) && PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      // A null format means unsigned bytes under the buffer protocol. Example: a uint8 array of
      // shape (921600,) is read in place; shape (480, 640, 3) has ndim 3 and is refused below; a
      // one-dimensional int8 array ('b') falls through to item-by-item reading.
      const bool bytes = view_.ndim == 1 && view_.itemsize == 1 &&
                         (view_.format == nullptr || std::string_view(view_.format) == "B");
      if (bytes) {
        bytes_ = {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
        return true;
      }
      // ndim is saved first because the view is released and cleared before the error text needs
      // it.
      const int dimensions = view_.ndim;
      PyBuffer_Release(&view_);
      // Reset so the destructor sees a null obj and does not release the buffer a second time.
      view_ = Py_buffer{};
      if (dimensions > 1) {
        // Its items are rows, which the item-by-item reading below refuses with numpy's own
        // unhelpful text; the way to pass a frame is its bytes.
        PyErr_Format(PyExc_TypeError, "buf is a %d-dimensional array; pass its bytes (frame.tobytes())", dimensions);
        return false;
      }
    }
    // This drops the error of a failed buffer request, for example a non-contiguous array, so the
    // sequence path starts clean.
    PyErr_Clear();
    // PySequence_Fast passes a list or tuple through and builds a list from any other iterable; a
    // non-iterable fails with this message.
    PyRef sequence = PyRef::steal(PySequence_Fast(object, "buf must be bytes or a sequence of integers 0 to 255"));
    if (!sequence) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    PyObject** items = PySequence_Fast_ITEMS(sequence.get());
    // copy_ owns the converted bytes and bytes_ then spans it, so the FrameBytes must outlive
    // every use of bytes().
    copy_.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::uint64_t value = 0;
      if (!from_python(items[i], value)) return false;
      // Each item first becomes an unsigned 64-bit value. One that converts but exceeds a byte,
      // for example 256, raises OverflowError here, and the frame is not read.
      if (value > 255) {
        PyErr_SetString(PyExc_OverflowError, "frame bytes must be integers 0 to 255");
        return false;
      }
      copy_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    bytes_ = copy_;
    return true;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Py_buffer view_{};
  std::vector<std::uint8_t> copy_;
  std::span<const std::uint8_t> bytes_;
};

// Only a three-letter case-insensitive "png" picks PNG: "PNG" and "Png" match, while None, "jpeg"
// and "pngx" all give JPEG.
bool is_png(const std::optional<std::string>& format) {
  if (!format || format->size() != 3) return false;
  // Casting to unsigned char before tolower keeps negative char values defined.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return lower((*format)[0]) == 'p' && lower((*format)[1]) == 'n' && lower((*format)[2]) == 'g';
}

PyObject* viewer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The defaults are terminal True, no HTTP server, fps 30 and quality 75; each argument given
  // overrides its default through the matching conversion.
  return guarded([&]() -> PyObject* {
    static constexpr Signature<5> signature{
        "PyViewer",
        {{{"terminal", Default}, {"http_port", Default}, {"fps", Default}, {"format", Default}, {"quality", Default}}}};
    std::array<PyObject*, 5> values{};
    if (!parse_tuple_arguments(signature, args, kwargs, values)) return nullptr;
    bool terminal = true;
    if (!convert_argument(values[0], "terminal", terminal)) return nullptr;
    std::optional<std::uint16_t> http_port;
    // Both an absent http_port and None mean no HTTP backend; a given port must convert to 16 bits
    // unsigned.
    if (values[1] != nullptr && values[1] != Py_None) {
      std::uint16_t port = 0;
      if (!convert_unsigned_argument(values[1], "http_port", port)) return nullptr;
      http_port = port;
    }
    std::uint32_t fps = 30;
    if (!convert_unsigned_argument(values[2], "fps", fps)) return nullptr;
    std::optional<std::string> format;
    if (!convert_argument(values[3], "format", format)) return nullptr;
    std::uint8_t quality = 75;
    if (!convert_unsigned_argument(values[4], "quality", quality)) return nullptr;

    // The terminal backend, when requested, is listed ahead of the HTTP one.
    std::vector<viewer::BackendRequest> backends;
    if (terminal) backends.emplace_back(viewer::TerminalRequest{});
    if (http_port) backends.emplace_back(viewer::HttpRequest{*http_port});
    auto opened = viewer::Viewer::open(backends, fps, is_png(format) ? viewer::ImageFormat::Png : viewer::ImageFormat::Jpeg,
                                       quality);
    // A backend whose thread could not start: what was started is already stopped and the
    // terminal restored.
    if (!opened) return raise(PyExc_RuntimeError, opened.error().message);
    // The slot is created only after open succeeded, so every PyViewer starts with a live viewer.
    auto slot = std::make_unique<ViewerSlot>();
    slot->viewer.emplace(std::move(*opened));
    return allocate_native(type, std::move(slot));
  });
}

PyObject* viewer_set_sources(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both arguments are converted before the slot is locked, so a bad argument raises even after
  // close(). Once closed, the call is skipped and None is still returned.
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> signature{"PyViewer.set_sources", {{{"sources"}, {"default"}}}};
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    std::vector<std::string> sources;
    if (!convert_argument(values[0], "sources", sources)) return nullptr;
    std::uint64_t default_index = 0;
    if (!convert_argument(values[1], "default", default_index)) return nullptr;
    with_viewer(self, [&](viewer::Viewer& v) { return v.set_sources(std::move(sources), default_index); });
    Py_RETURN_NONE;
  });
}

PyObject* viewer_selected_source(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // None covers two cases: the viewer reported no label, or the viewer is closed.
    const std::optional<std::string> label = with_viewer(self, [](viewer::Viewer& v) { return v.selected_source(); });
    if (!label) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(label->data(), static_cast<Py_ssize_t>(label->size()));
  });
}

// wants_frame, should_quit and take_skip: False once closed.
template <auto Query>
PyObject* viewer_flag(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // std::invoke calls the member-function pointer Query on the viewer; once closed, with_viewer
    // yields false without calling it.
    const bool answer = with_viewer(self, [](viewer::Viewer& v) { return std::invoke(Query, v); });
    return PyBool_FromLong(answer ? 1 : 0);
  });
}

PyObject* viewer_feed_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // buf is read before the integers, and its failure is tagged with note_argument so the raised
  // error names buf.
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> signature{"PyViewer.feed_frame",
                                            {{{"buf"}, {"width"}, {"height"}, {"channels"}}}};
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    // The frame lives until this lambda ends, past the viewer call, so the span it hands out stays
    // valid for the whole call.
    FrameBytes frame;
    if (!frame.read(values[0])) {
      note_argument("buf");
      return nullptr;
    }
    std::uint32_t width = 0, height = 0, channels = 0;
    if (!convert_unsigned_argument(values[1], "width", width) ||
        !convert_unsigned_argument(values[2], "height", height) ||
        !convert_unsigned_argument(values[3], "channels", channels)) {
      return nullptr;
    }
    // The frame is still read and converted after close(); only the viewer call is skipped.
    with_viewer(self, [&](viewer::Viewer& v) { return v.feed_frame(frame.bytes(), width, height, channels); });
    Py_RETURN_NONE;
  });
}

PyObject* viewer_feed_hud(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // step, reward and outcome may be passed by position; the eleven debug metrics are
    // keyword-only.
    static constexpr Signature<14> signature{"PyViewer.feed_hud",
                                             {{{"step"},
                                               {"reward"},
                                               {"outcome"},
                                               {"model_ms", OptionalKeyword},
                                               {"env_ms", OptionalKeyword},
                                               {"sps", OptionalKeyword},
                                               {"elapsed_s", OptionalKeyword},
                                               {"episode", OptionalKeyword},
                                               {"episodes", OptionalKeyword},
                                               {"seed", OptionalKeyword},
                                               {"width", OptionalKeyword},
                                               {"height", OptionalKeyword},
                                               {"chunk_pos", OptionalKeyword},
                                               {"chunk_len", OptionalKeyword}}}};
    std::array<PyObject*, 14> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    viewer::HudState hud;
    // The conversions short-circuit: the first failure leaves its error set and the later fields
    // are not tried.
    if (!convert_argument(values[0], "step", hud.step) || !convert_argument(values[1], "reward", hud.reward) ||
        !convert_argument(values[2], "outcome", hud.outcome) ||
        !convert_argument(values[3], "model_ms", hud.model_ms) || !convert_argument(values[4], "env_ms", hud.env_ms) ||
        !convert_argument(values[5], "sps", hud.sps) || !convert_argument(values[6], "elapsed_s", hud.elapsed_s) ||
        !convert_argument(values[7], "episode", hud.episode) ||
        !convert_argument(values[8], "episodes", hud.episodes) || !convert_argument(values[9], "seed", hud.seed) ||
        !convert_unsigned_argument(values[10], "width", hud.width) ||
        !convert_unsigned_argument(values[11], "height", hud.height) ||
        !convert_argument(values[12], "chunk_pos", hud.chunk_pos) ||
        !convert_argument(values[13], "chunk_len", hud.chunk_len)) {
      return nullptr;
    }
    // The HUD record is moved into the viewer, so it is not copied per step.
    with_viewer(self, [&](viewer::Viewer& v) { return v.feed_hud(std::move(hud)); });
    Py_RETURN_NONE;
  });
}

PyObject* viewer_warnings(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // A closed viewer yields an empty vector, so this returns [].
    const std::vector<std::string> warnings = with_viewer(self, [](viewer::Viewer& v) { return v.warnings(); });
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(warnings.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      PyObject* text = PyUnicode_FromStringAndSize(warnings[i].data(), static_cast<Py_ssize_t>(warnings[i].size()));
      // On failure the list is dropped with its unfilled slots still NULL, which CPython's list
      // deallocation tolerates.
      if (text == nullptr) return nullptr;
      // PyList_SET_ITEM steals the reference, so text needs no separate release.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
  });
}

PyObject* viewer_close(PyObject* self, PyObject*) {
  // The viewer is moved out under the lock and closed outside it, so other methods called during
  // the teardown find the slot empty and return empty values instead of blocking. A repeated
  // close() finds nothing and returns None.
  return guarded([&]() -> PyObject* {
    std::optional<viewer::Viewer> taken;
    {
      ViewerSlot& slot = *native_value<SlotPointer>(self);
      std::lock_guard lock(slot.mutex);
      taken = std::move(slot.viewer);
      // Moving from an optional leaves it engaged with a moved-from value, so it is reset
      // explicitly to read as closed.
      slot.viewer.reset();
    }
    // After close() the taken viewer is destroyed when the lambda returns.
    if (taken) taken->close();
    Py_RETURN_NONE;
  });
}

// Each docstring opens with "name(...)\n--\n\n", the CPython convention that gives the method a
// text signature for inspect.
PyMethodDef viewer_methods[] = {
    {"set_sources", fast_call<viewer_set_sources>(), METH_FASTCALL | METH_KEYWORDS,
     "set_sources($self, sources, default)\n--\n\n"
     "Declare the selectable camera labels and the initial selection index."},
    {"selected_source", viewer_selected_source, METH_NOARGS,
     "selected_source($self)\n--\n\n"
     "The selected camera label (chosen with the keys or in the browser), or None."},
    {"wants_frame", viewer_flag<&viewer::Viewer::wants_frame>, METH_NOARGS,
     "wants_frame($self)\n--\n\n"
     "Whether a frame fed now would be drawn, so an expensive frame fetch can be skipped."},
    {"feed_frame", fast_call<viewer_feed_frame>(), METH_FASTCALL | METH_KEYWORDS,
     "feed_frame($self, buf, width, height, channels)\n--\n\n"
     "Feed one contiguous HWC uint8 frame for the selected source."},
    {"feed_hud", fast_call<viewer_feed_hud>(), METH_FASTCALL | METH_KEYWORDS,
     "feed_hud($self, step, reward, outcome, *, model_ms=0.0, env_ms=0.0, sps=0.0, elapsed_s=0.0, episode=0, "
     "episodes=0, seed=..., width=0, height=0, chunk_pos=0, chunk_len=0)\n--\n\n"
     "Update the heads-up display: the step, cumulative reward and outcome computed by the caller, plus optional "
     "debug metrics (model and environment time per step, evaluation throughput, episode elapsed time, episode "
     "index and seed, action-chunk replay position, the selected source's frame size). The viewer fills in its "
     "own draw rate. Every metric defaults to a not-applicable value (seed to -1), so older callers keep working."},
    {"should_quit", viewer_flag<&viewer::Viewer::should_quit>, METH_NOARGS,
     "should_quit($self)\n--\n\n"
     "Whether the user asked to quit in the terminal (q, Esc, Ctrl-C). Poll it each step and stop: raw mode "
     "swallows the real SIGINT."},
    {"take_skip", viewer_flag<&viewer::Viewer::take_skip>, METH_NOARGS,
     "take_skip($self)\n--\n\n"
     "Take and clear a pending request to end the episode early (the n key or the page's button). Poll it each "
     "step and truncate the episode: a soft advance, distinct from stopping the run."},
    {"warnings", viewer_warnings, METH_NOARGS,
     "warnings($self)\n--\n\n"
     "Setup warnings (a backend that failed to come up), to be reported once."},
    {"close", viewer_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Tear the viewer down: restore the terminal and stop the HTTP server, joining their threads."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot viewer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<SlotPointer>)},
    {Py_tp_doc, const_cast<char*>(
                    "PyViewer(terminal=True, http_port=None, fps=30, format=None, quality=75)\n--\n\n"
                    "A live debug viewer in the terminal and/or on a local web page "
                    "(http://127.0.0.1:<http_port>/), fed one decoded HWC uint8 frame of the selected camera and "
                    "one heads-up-display record per step. format \"png\" serves PNG frames, anything else JPEG "
                    "at quality.")},
    {Py_tp_new, reinterpret_cast<void*>(viewer_new)},
    {Py_tp_methods, viewer_methods},
    {0, nullptr}};

PyType_Spec viewer_spec = native_class_spec<SlotPointer>("tovrel._tovrel.PyViewer", viewer_slots, Constructible::Yes);
ClassCell viewer_class(&viewer_spec);

}  // namespace

// Adds the PyViewer class to the module and returns add_class's status.
int register_viewer_class(PyObject* module) { return add_class(module, viewer_class); }

}  // namespace tovrel::python
