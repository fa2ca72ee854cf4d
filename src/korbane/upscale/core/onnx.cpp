// Super-resolution with ONNX models run by ONNX Runtime.
// One session and one IO binding per instance: the packed planar RGB input stays
// bound while frames keep their size, and the network output is read in place from
// the memory ONNX Runtime wrote it to before it is unpacked into a BGR image.
#include <string>

#include "korbane/core.hpp"
#include "korbane/upscaler.hpp"

using namespace korbane;

namespace {

const char *const WHO = "OnnxUpscaler";

// Builds the session options for both attempts in create_session. With relaxed false, memory
// patterns and the CPU arena are enabled and every graph optimisation is on. With relaxed true,
// used only for the CPU retry, those two settings keep their defaults and graph optimisation is
// disabled. Both forms disable prepacking through a session config entry.
nb::object session_options(const Call &c, bool relaxed) {
    nb::object ort = c.global("onnxruntime");
    nb::object options = ort.attr("SessionOptions")();
    nb::setattr(options, "log_severity_level", nb::int_(4));
    if (!relaxed) {
        nb::setattr(options, "enable_mem_pattern", nb::bool_(true));
        nb::setattr(options, "enable_cpu_mem_arena", nb::bool_(true));
    }
    nb::setattr(options, "graph_optimization_level",
                ort.attr("GraphOptimizationLevel").attr(relaxed ? "ORT_DISABLE_ALL" : "ORT_ENABLE_ALL"));
    options.attr("add_session_config_entry")("session.disable_prepacking", "1");
    return options;
}

// The value is formatted with %S, so its str() follows the text. A null result from
// PyUnicode_FromFormat leaves a Python exception set, which is rethrown.
void print_with(const char *text, nb::handle value) {
    nb::object line = nb::steal(PyUnicode_FromFormat("%s%S", text, value.ptr()));
    if (!line.is_valid()) throw nb::python_error();
    py_print(line);
}

// Whether a failed session creation is the type inconsistency of a mixed-precision
// export, which the CPU provider without graph optimisation can often still load.
bool is_type_inconsistency(nb::python_error &e) {
    // The message is lowercased first, so the match ignores case. It needs "type error" together
    // with either of the two other phrases.
    std::string text = nb::cast<std::string>(nb::str(e.value()).attr("lower")());
    auto has = [&](const char *part) { return text.find(part) != std::string::npos; };
    return has("type error") && (has("layernormalization") || has("bound to different types"));
}

// The first attempt uses the caller's providers and self.provider_options and returns on success.
// Only an Exception whose message passes is_type_inconsistency leads to the CPU retry; any other
// failure propagates unchanged.
void create_session(const Call &c, nb::handle self, nb::handle model_bytes, nb::handle providers,
                    nb::handle options) {
    nb::object ort = c.global("onnxruntime");
    try {
        nb::setattr(self, "session",
                    ort.attr("InferenceSession")(model_bytes, nb::arg("sess_options") = options,
                                                 nb::arg("providers") = providers,
                                                 nb::arg("provider_options") = self.attr("provider_options")));
        return;
    } catch (nb::python_error &e) {
        // matches(PyExc_Exception) lets BaseException-only errors such as KeyboardInterrupt or
        // SystemExit pass straight through without a retry.
        if (!e.matches(PyExc_Exception) || !is_type_inconsistency(e)) throw;
        print_with("\u26a0\ufe0f Type inconsistency detected in ONNX model: ", e.value());
        py_print("\U0001f527 Attempting to fix with CPU provider and relaxed settings...");
        // ONNX Runtime pairs provider_options with providers by position, so the single CPU
        // provider gets exactly one empty options dict.
        nb::list cpu_providers, cpu_provider_options;
        cpu_providers.append("CPUExecutionProvider");
        cpu_provider_options.append(nb::dict());
        nb::object relaxed = session_options(c, true);
        try {
            nb::setattr(self, "session",
                        ort.attr("InferenceSession")(model_bytes, nb::arg("sess_options") = relaxed,
                                                     nb::arg("providers") = cpu_providers,
                                                     nb::arg("provider_options") = cpu_provider_options));
            py_print("\u2705 Successfully loaded model with CPU provider");
            // Once the retry succeeds, the instance records the providers and options the session
            // actually uses rather than those it was asked for.
            nb::setattr(self, "providers", cpu_providers);
            nb::setattr(self, "provider_options", cpu_provider_options);
        } catch (nb::python_error &retry) {
            if (!retry.matches(PyExc_Exception)) throw;
            // The first failure is attached to the retry's exception as its context, so both
            // errors appear in the chain.
            set_context(retry, e.value());
            print_with("\u274c CPU provider also failed: ", retry.value());
            for (const char *line : {"\U0001f4a1 Suggestions:",
                                     "   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)",
                                     "   2. Use PyTorch inference instead",
                                     "   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx"})
                py_print(line);
            // raise throws a python_error, which is caught only to attach the retry's error as
            // context. The resulting chain runs from the RuntimeError to the retry failure to the
            // first failure.
            try {
                raise(PyExc_RuntimeError, "ONNX model type inconsistency cannot be resolved. Original error: %S",
                      e.value().ptr());
            } catch (nb::python_error &failure) {
                set_context(failure, retry.value());
                throw;
            }
        }
    }
}

// Argument positions follow the parameter list in exec: model_path, model_bytes, device_id,
// provider_options. model_bytes wins over model_path when both are given. Every buffer and binding
// field starts empty or false, so the first _get always binds.
nb::object init(Call &c) {
    nb::handle self = c[0], model_path = c[1], device_id = c[3], provider_options = c[4];
    nb::object model_bytes = nb::borrow(c[2]);
    nb::setattr(self, "device_id", device_id);

    nb::list providers;
    providers.append("CUDAExecutionProvider");
    providers.append("CPUExecutionProvider");
    if (provider_options.is_none()) {
        nb::dict cuda;
        // The default options hold one entry per provider in the same order: the CUDA entry gets
        // device_id as text, and the CPU entry is empty.
        cuda["device_id"] = nb::str(device_id);
        nb::list options;
        options.append(cuda);
        options.append(nb::dict());
        nb::setattr(self, "provider_options", options);
    } else {
        nb::setattr(self, "provider_options", provider_options);
    }
    nb::object sess_options = session_options(c, false);

    if (model_bytes.is_none()) {
        if (model_path.is_none()) raise(PyExc_ValueError, "model_path or model_bytes is required");
        model_bytes = read_regular_file(model_path,
                                        "OnnxUpscaler cannot read a model from %U: it is not a regular file");
    }
    create_session(c, self, model_bytes, providers, sess_options);

    nb::object session = self.attr("session");
    nb::object inputs = session.attr("get_inputs")(), outputs = session.attr("get_outputs")();
    // Only the first input and first output are bound later. An empty list would otherwise fail at
    // the indexing below with a less clear error.
    if (nb::len(inputs) == 0 || nb::len(outputs) == 0)
        raise(PyExc_ValueError, "OnnxUpscaler needs a model with at least one input and one output");
    nb::setattr(self, "input_name", inputs[0].attr("name"));
    nb::setattr(self, "output_name", outputs[0].attr("name"));
    nb::setattr(self, "io", session.attr("io_binding")());

    nb::object cp = c.global("cp");
    nb::dict dtype_map;
    // These six ONNX type strings are the only output element types output_dtype can map to a CuPy
    // dtype. Any other type is refused.
    for (auto [text, dtype] : {std::pair{"tensor(float)", "float32"}, {"tensor(float16)", "float16"},
                               {"tensor(double)", "float64"}, {"tensor(int32)", "int32"},
                               {"tensor(int64)", "int64"}, {"tensor(uint8)", "uint8"}})
        dtype_map[text] = cp.attr(dtype);
    nb::setattr(self, "dtype_map", dtype_map);
    nb::setattr(self, "input_buffer", nb::none());
    nb::setattr(self, "output_buffer", nb::none());
    nb::setattr(self, "last_input_shape", nb::none());
    nb::setattr(self, "binding_configured", nb::bool_(false));
    return nb::none();
}

// A new input buffer is allocated only when the packed shape differs from the current buffer's
// shape. Allocating one clears binding_configured, because the existing binding still points at
// the old memory.
nb::object ensure_buffers(Call &c) {
    nb::handle self = c[0], input_shape = c[1];
    nb::object shape = packed_shape(input_shape, WHO);
    nb::object buffer = self.attr("input_buffer");
    if (buffer.is_none() || !shape_tuple(buffer).equal(shape)) {
        nb::setattr(self, "input_buffer", c.global("cp").attr("empty")(shape, nb::arg("dtype") = c.global("cp").attr("float32")));
        nb::setattr(self, "binding_configured", nb::bool_(false));
    }
    return nb::none();
}

// When the frame shape repeats, the same input_buffer is packed and returned each time. get_one's
// identity check then holds and the binding is reused.
nb::object pre_process(Call &c) {
    nb::handle self = c[0], input_frame = c[1];
    require_device_image(c, input_frame, WHO);
    self.attr("_ensure_buffers")(input_frame.attr("shape"));
    nb::object buffer = self.attr("input_buffer");
    // This check runs only when assertions are enabled, like a Python assert that is skipped under
    // -O.
    if (assertions_enabled() && buffer.is_none())
        raise(PyExc_AssertionError, "Input buffer must be initialized before preprocessing.");
    pack_planes(input_frame, buffer, WHO);
    return buffer;
}

// Bytes per value of ONNX Runtime's tensor element types of fixed width (0: none).
Py_ssize_t element_size(nb::handle type_text) {
    static const std::pair<const char *, Py_ssize_t> sizes[] = {
        {"tensor(float)", 4},        {"tensor(float16)", 2},         {"tensor(double)", 8},
        {"tensor(bfloat16)", 2},     {"tensor(int8)", 1},            {"tensor(uint8)", 1},
        {"tensor(int16)", 2},        {"tensor(uint16)", 2},          {"tensor(int32)", 4},
        {"tensor(uint32)", 4},       {"tensor(int64)", 8},           {"tensor(uint64)", 8},
        {"tensor(bool)", 1},         {"tensor(complex64)", 8},       {"tensor(complex128)", 16},
        {"tensor(float8e4m3fn)", 1}, {"tensor(float8e4m3fnuz)", 1},  {"tensor(float8e5m2)", 1},
        {"tensor(float8e5m2fnuz)", 1}};
    // A non-str type gives 0, which output_dtype treats as a refusal.
    if (!PyUnicode_Check(type_text.ptr())) return 0;
    std::string text = nb::cast<std::string>(type_text);
    for (auto [name, size] : sizes)
        if (text == name) return size;
    return 0;
}

// The array type that the network output is read as. The output is viewed in place, so
// an element type outside `dtype_map`, or mapped to a type of another width, is refused
// rather than read past the end of the output.
nb::object output_dtype(nb::handle self, nb::handle type_text) {
    // Two checks guard the in-place view. For example, "tensor(float16)" has a size of 2 and maps
    // to float16 with an itemsize of 2, so it passes. If dtype_map mapped "tensor(float)" to
    // float64, the 8 bytes would not match 4 and it would be refused.
    nb::object dtype = self.attr("dtype_map").attr("get")(type_text);
    Py_ssize_t size = element_size(type_text);
    if (dtype.is_none() || size == 0)
        raise(PyExc_TypeError, "OnnxUpscaler cannot unpack a network output of element type %S", type_text.ptr());
    nb::object read_as = nb::module_::import_("numpy").attr("dtype")(dtype);
    Py_ssize_t itemsize = as_ssize(read_as.attr("itemsize"));
    if (itemsize != size)
        raise(PyExc_TypeError,
              "OnnxUpscaler cannot read a network output of element type %S (%zd bytes a value) as %S (%zd bytes)",
              type_text.ptr(), size, read_as.ptr(), itemsize);
    return dtype;
}

nb::object get_one(Call &c) {
    nb::handle self = c[0], image = c[1];
    nb::object cp = c.global("cp");
    nb::object session = self.attr("session"), io = self.attr("io");
    // Refused before anything is packed, bound or run when the model says so already.
    nb::object output_name = self.attr("output_name");
    // The declared type is checked only for the node whose name matches output_name. If no node
    // matches, nothing is refused here, but the check on the actual output after the run still
    // applies.
    for (nb::handle node : session.attr("get_outputs")())
        if (node.attr("name").equal(output_name)) {
            output_dtype(self, node.attr("type"));
            break;
        }

    // A session without the CUDA provider works in host memory: on the host device
    // that is where every array lives; on a GPU the buffers would not be reachable.
    int has_cuda = PySequence_Contains(session.attr("get_providers")().ptr(), nb::str("CUDAExecutionProvider").ptr());
    // PySequence_Contains returns -1 when the membership test itself raised.
    if (has_cuda < 0) throw nb::python_error();
    bool on_cuda = has_cuda == 1;
    if (!on_cuda && on_gpu())
        raise(PyExc_RuntimeError,
              "OnnxUpscaler's session runs on the CPU only (providers %S) and cannot read GPU buffers; "
              "install onnxruntime-gpu",
              session.attr("get_providers")().ptr());
    nb::object device_type = nb::str(on_cuda ? "cuda" : "cpu");
    // Without CUDA the binding targets host memory, whose device id is always 0.
    nb::object device_id = on_cuda ? nb::object(self.attr("device_id")) : nb::object(nb::int_(0));

    nb::object input_frame = self.attr("pre_process")(image);
    nb::object shape = shape_tuple(input_frame);
    // The session reads the memory bound to it, so the binding follows the array that
    // pre-processing gave (a subclass's may be new on each call) and keeps it alive.
    nb::object bound = nb::getattr(self, "_bound_input", nb::none());
    // The binding is rebuilt when it was never configured, when the shape changed, or when
    // pre_process returned a different array object.
    if (!truthy(self.attr("binding_configured")) || !self.attr("last_input_shape").equal(shape) ||
        !bound.is(input_frame)) {
        // ONNX Runtime reads buffer_ptr as dense memory of the bound shape, so a strided array
        // would be read wrongly.
        if (!truthy(input_frame.attr("flags").attr("c_contiguous")))
            raise(PyExc_ValueError,
                  "OnnxUpscaler binds the network input as dense memory; pre_process gave a strided array of "
                  "shape %S",
                  shape.ptr());
        // Both sides are cleared before rebinding so that no stale input or output stays attached.
        // bind_output is given no buffer, so ONNX Runtime allocates the output on the named
        // device.
        io.attr("clear_binding_inputs")();
        io.attr("clear_binding_outputs")();
        io.attr("bind_input")(nb::arg("name") = self.attr("input_name"), nb::arg("device_type") = device_type,
                              nb::arg("device_id") = device_id, nb::arg("element_type") = input_frame.attr("dtype"),
                              nb::arg("shape") = shape, nb::arg("buffer_ptr") = input_frame.attr("data").attr("ptr"));
        io.attr("bind_output")(nb::arg("name") = self.attr("output_name"), nb::arg("device_type") = device_type,
                               nb::arg("device_id") = device_id);
        // Holding the bound array on the instance keeps its memory valid for later runs that reuse
        // the binding.
        nb::setattr(self, "_bound_input", input_frame);
        nb::setattr(self, "last_input_shape", shape);
        nb::setattr(self, "binding_configured", nb::bool_(true));
    }
    // ONNX Runtime does not know CuPy's stream: the packing must be complete before the
    // run reads the input, and the previous unpacking before the run replaces its output.
    cp.attr("cuda").attr("get_current_stream")().attr("synchronize")();
    session.attr("run_with_iobinding")(io);

    nb::object value = io.attr("get_outputs")()[0];
    nb::object out_shape = value.attr("shape")();
    nb::object dtype = output_dtype(self, value.attr("data_type")());
    // The byte count is computed with Python integers, so it cannot overflow. For example, a
    // float32 output of shape (1, 3, 512, 512) gives 4 × 3 × 512 × 512 = 3,145,728 bytes.
    nb::object bytes = nb::module_::import_("numpy").attr("dtype")(dtype).attr("itemsize");
    for (nb::handle extent : out_shape) bytes = bytes * nb::borrow(extent);
    // The view keeps the output value, and so its memory, alive while it exists.
    nb::object memory = cp.attr("cuda").attr("UnownedMemory")(value.attr("data_ptr")(), bytes, value);
    // This array is a view of ONNX Runtime's output memory with no copy. post_process unpacks it
    // into a freshly allocated array, so the image it returns does not alias memory that the next
    // run replaces.
    nb::object output_array = cp.attr("ndarray")(nb::arg("shape") = out_shape, nb::arg("dtype") = dtype,
                                                 nb::arg("memptr") = cp.attr("cuda").attr("MemoryPointer")(memory, 0));
    return self.attr("post_process")(output_array);
}

nb::object post_process(Call &c) {
    nb::handle self = c[0], output_frame = c[1];
    // The result shape comes from the network output's planar shape rather than from the input, so
    // the model's scale factor carries through.
    nb::object shape = unpacked_shape(output_frame.attr("shape"), WHO);
    nb::object result = c.global("cp").attr("empty")(shape, nb::arg("dtype") = output_frame.attr("dtype"));
    unpack_planes(output_frame, result);
    // output_buffer holds only the latest result. Each call allocates a new array and replaces the
    // one before it.
    nb::setattr(self, "output_buffer", result);
    return result;
}

nb::object get(Call &c) { return get_each(c[0], c[1]); }

void exec(Module &m) {
    m.bind_device();
    // onnxruntime is imported when the module executes, so a missing package fails at import
    // rather than at the first upscale.
    m.set("onnxruntime", m.import("onnxruntime"));

    auto cls = m.cls("OnnxUpscaler");
    // The order of these parameters fixes the c[i] indices that init reads.
    cls.def("__init__", init,
            {Param("self"), Param("model_path", T::StrOrNone, none()).annotated("str | None"),
             Param("model_bytes", T::BytesOrNone, none()).annotated("bytes | None"),
             Param("device_id", T::Int, nb::int_(0)).annotated("int"),
             Param("provider_options", T::ListOrNone, none()).annotated("list | None")},
            nullptr, "None");
    cls.def("get", get, {Param("self"), Param("image").annotated("cp.ndarray | list[cp.ndarray]")}, nullptr,
            "cp.ndarray | list[cp.ndarray]");
    cls.def("_get", get_one, {Param("self"), Param("image").annotated("cp.ndarray")}, nullptr, "cp.ndarray");
    cls.def("pre_process", pre_process, {Param("self"), Param("input_frame").annotated("cp.ndarray")},
            "Optimized in-place preprocessing", "cp.ndarray");
    cls.def("post_process", post_process, {Param("self"), Param("output_frame").annotated("cp.ndarray")},
            "Optimized post-processing", "cp.ndarray");
    cls.def("_ensure_buffers", ensure_buffers, {Param("self"), Param("input_shape")},
            "Ensure necessary buffers are allocated (optimized version)");
    cls.finish();
}

}  // namespace

KORBANE_MODULE(onnx, exec)
