// Super-resolution with serialised TensorRT engines.
// Every engine tensor gets one device array, registered with the execution context
// once; frames are packed into the engine's input array, the engine runs on the
// instance's own stream, and its first output is unpacked into a reused BGR buffer.
#include "korbane/core.hpp"
#include "korbane/upscaler.hpp"

using namespace korbane;

namespace {

const char *const WHO = "TrtUpscaler";

nb::object init(Call &c) {
    nb::handle self = c[0], model_path = c[1], device_id = c[3];
    nb::object model_bytes = nb::borrow(c[2]);
    nb::object cp = c.global("cp");
    nb::setattr(self, "device_id", device_id);
    return with(cp.attr("cuda").attr("Device")(self.attr("device_id")), [&] {
        nb::object trt = c.global("trt");
        nb::setattr(self, "logger", trt.attr("Logger")(trt.attr("Logger").attr("WARNING")));
        nb::setattr(self, "runtime", trt.attr("Runtime")(self.attr("logger")));
        if (!model_path.is_none())
            model_bytes = read_regular_file(model_path,
                                            "TrtUpscaler cannot read a model from %U: it is not a regular file");
        if (model_bytes.is_none())
            raise(PyExc_ValueError, "model_bytes must be provided if model_path is not specified");
        nb::setattr(self, "engine", self.attr("runtime").attr("deserialize_cuda_engine")(model_bytes));
        nb::setattr(self, "ctx", self.attr("engine").attr("create_execution_context")());
        c.global("print")("engine loaded \u2714  tensors:", self.attr("engine"));
        self.attr("initialize")();
        return nb::none();
    });
}

bool is_input(const Call &c, nb::handle engine, nb::handle name) {
    return engine.attr("get_tensor_mode")(name).equal(c.global("trt").attr("TensorIOMode").attr("INPUT"));
}

nb::object initialize(Call &c) {
    nb::handle self = c[0];
    nb::object cp = c.global("cp"), trt = c.global("trt");
    nb::setattr(self, "stream", cp.attr("cuda").attr("Stream")());
    // The points at which the engine's stream and the caller's wait for each other, made
    // once with the stream on its device and recorded anew on every run.
    for (const char *event : {"_input_ready", "_output_ready", "_output_read"})
        nb::setattr(self, event, cp.attr("cuda").attr("Event")(nb::arg("disable_timing") = true));
    // The stream the last result was unpacked on: nothing yet.
    nb::setattr(self, "_unpacked_on", nb::none());
    nb::dict d_inputs, d_outputs;
    nb::setattr(self, "d_inputs", d_inputs);
    nb::setattr(self, "d_outputs", d_outputs);
    nb::list inputs, outputs;
    nb::object engine = self.attr("engine"), ctx = self.attr("ctx");
    for (nb::handle name : engine) {
        nb::list shape;
        for (nb::handle extent : ctx.attr("get_tensor_shape")(name)) shape.append(nb::int_(extent));
        nb::object dtype = trt.attr("nptype")(engine.attr("get_tensor_dtype")(name));
        nb::object array = cp.attr("empty")(shape, nb::arg("dtype") = dtype);
        bool input = is_input(c, engine, name);
        (input ? d_inputs : d_outputs)[name] = array;
        (input ? inputs : outputs).append(name);
    }
    nb::setattr(self, "input_tensor", nb::len(inputs) ? nb::object(inputs[0]) : nb::object(nb::str("input")));
    nb::setattr(self, "output_tensor", nb::len(outputs) ? nb::object(outputs[0]) : nb::object(nb::str("output")));
    for (nb::handle name : engine) {
        nb::object array = (is_input(c, engine, name) ? d_inputs : d_outputs)[name];
        ctx.attr("set_tensor_address")(name, array.attr("data").attr("ptr"));
    }
    nb::setattr(self, "input_buffer", nb::none());
    nb::setattr(self, "output_buffer", nb::none());
    return nb::none();
}

nb::object pre_process(Call &c) {
    nb::handle self = c[0], input_frame = c[1];
    require_device_image(c, input_frame, WHO);
    nb::object shape = packed_shape(input_frame.attr("shape"), WHO);
    nb::object buffer = self.attr("input_buffer");
    if (buffer.is_none() || !shape_tuple(buffer).equal(shape)) {
        buffer = c.global("cp").attr("empty")(shape, nb::arg("dtype") = c.global("cp").attr("float32"));
        nb::setattr(self, "input_buffer", buffer);
    }
    pack_planes(input_frame, buffer, WHO);
    return buffer;
}

// The engine runs on the shapes it was built for; an image of another size is refused
// before its input array, its addresses or the last result are touched.
void require_engine_input(nb::handle packed, nb::handle engine_input) {
    nb::object want = shape_tuple(engine_input);
    if (!packed.equal(want))
        raise(PyExc_ValueError, "TrtUpscaler's engine takes an input of shape %S; the image packs to %S",
              want.ptr(), packed.ptr());
}

nb::object get_one(Call &c) {
    nb::handle self = c[0], input_frame = c[1];
    nb::object in_gpu = self.attr("d_inputs")[self.attr("input_tensor")];
    nb::object out_gpu = self.attr("d_outputs")[self.attr("output_tensor")];
    require_engine_input(packed_shape(input_frame.attr("shape"), WHO), in_gpu);
    unpacked_shape(out_gpu.attr("shape"), WHO);

    nb::object processed_input = self.attr("pre_process")(input_frame);
    require_engine_input(shape_tuple(processed_input), in_gpu);
    in_gpu[nb::steal(PySlice_New(nullptr, nullptr, nullptr))] = processed_input;

    // The input is packed and the output unpacked on the caller's stream, the engine runs
    // on the instance's: each waits for the other on the GPU, so neither reads memory the
    // other is still writing, whatever streams the caller uses, and the host waits for none.
    nb::object caller = c.global("cp").attr("cuda").attr("get_current_stream")();
    nb::object stream = self.attr("stream");
    nb::object input_ready = self.attr("_input_ready"), output_ready = self.attr("_output_ready");
    caller.attr("record")(input_ready);
    stream.attr("wait_event")(input_ready);
    // The run overwrites the output array that the last call unpacked, and the unpacking
    // after it the buffer that call returned. On another stream than this call's, that
    // unpacking, and whatever the caller has queued after it there (a copy of the result,
    // say), may not be done yet: the run waits for all of it.
    nb::object unpacked_on = self.attr("_unpacked_on");
    if (!unpacked_on.is_none() && !unpacked_on.attr("ptr").equal(caller.attr("ptr"))) {
        nb::object output_read = self.attr("_output_read");
        unpacked_on.attr("record")(output_read);
        stream.attr("wait_event")(output_read);
    }
    nb::object ran = self.attr("ctx").attr("execute_async_v3")(stream.attr("ptr"));
    // A refused run writes nothing: unpacking would hand back the last frame again, or
    // memory never written.
    if (!truthy(ran))
        raise(PyExc_RuntimeError,
              "TrtUpscaler's engine refused the run (execute_async_v3 returned %R); TensorRT's log says why",
              ran.ptr());
    stream.attr("record")(output_ready);
    caller.attr("wait_event")(output_ready);
    nb::setattr(self, "_unpacked_on", caller);
    return self.attr("post_process")(out_gpu);
}

nb::object post_process(Call &c) {
    nb::handle self = c[0], output_frame = c[1];
    nb::object shape = unpacked_shape(output_frame.attr("shape"), WHO);
    nb::object buffer = self.attr("output_buffer");
    if (buffer.is_none() || !shape_tuple(buffer).equal(shape)) {
        // Dropped before its successor is allocated; a caller holding it keeps it intact.
        if (!buffer.is_none()) nb::delattr(self, "output_buffer");
        buffer = nb::object();
        buffer = c.global("cp").attr("empty")(shape, nb::arg("dtype") = output_frame.attr("dtype"));
        nb::setattr(self, "output_buffer", buffer);
    }
    unpack_planes(output_frame, buffer);
    return buffer;
}

nb::object get(Call &c) {
    nb::handle self = c[0];
    // A single result is the instance's own output buffer; list results are copies.
    nb::object result = get_each(self, c[1], c.global("cp").attr("copy"));
    self.attr("stream").attr("synchronize")();
    return result;
}

void exec(Module &m) {
    m.from_import("typing", {"Optional"});
    m.bind_device();
    m.bind_tensorrt();

    auto cls = m.cls("TrtUpscaler");
    cls.def("__init__", init,
            {Param("self"), Param("model_path", T::StrOrNone, none()).annotated("Optional[str]"),
             Param("model_bytes", T::BytesOrNone, none()).annotated("Optional[bytes]"),
             Param("device_id", T::Int, nb::int_(0)).annotated("int")},
            nullptr, "None");
    cls.def("initialize", initialize, {Param("self")}, "Initialize processing");
    cls.def("pre_process", pre_process, {Param("self"), Param("input_frame").annotated("cp.ndarray")},
            "Execute preprocessing in-place", "cp.ndarray");
    cls.def("post_process", post_process, {Param("self"), Param("output_frame").annotated("cp.ndarray")},
            "Optimized post-processing", "cp.ndarray");
    cls.def("get", get, {Param("self"), Param("input_frame").annotated("cp.ndarray | list[cp.ndarray]")},
            "Upscales one (H, W, 3) BGR, (H, W, 4) BGRA or (H, W) grey image, or each image of a list.\n"
            "\n"
            "The result of one image is the instance's own output buffer, not a copy: the next\n"
            "call overwrites it. Keep a result with `.copy()` before calling again. A list gives\n"
            "a new list of copies, one per image. Returns once the engine's runs have finished.",
            "cp.ndarray | list[cp.ndarray]");
    cls.def("_get", get_one, {Param("self"), Param("input_frame").annotated("cp.ndarray")}, nullptr, "cp.ndarray");
    cls.finish();
}

}  // namespace

KORBANE_MODULE(trt, exec)
