// The stream's callbacks take the interpreter lock themselves: a consumer
// calls them from whatever thread it reads on, usually with the lock let go.
#include "py/native/iter_stream.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "py/boundary.h"
#include "py/native/input.h"
#include "py/native/objects.h"
#include "xmlstream/arrow_export.h"

namespace qk::py {

namespace {

struct IterStream {
  std::vector<std::string> names;
  std::vector<xml::ValueType> types;
  PyObject* iterator;  // owned, and touched only with the lock held
  std::string last_error;
};

IterStream& of(ArrowArrayStream* s) { return *static_cast<IterStream*>(s->private_data); }

bool all_strings(const std::vector<xml::ValueType>& types) {
  for (xml::ValueType t : types)
    if (t != xml::ValueType::String) return false;
  return true;
}

int iter_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    xml::export_schema(of(s).names, of(s).types, out);
    return 0;
  } catch (...) {
    of(s).last_error = "out of memory";
    return ENOMEM;
  }
}

std::string text_of(PyObject* o) {
  Ref text = Ref::steal(o ? PyObject_Str(o) : nullptr);
  if (!text) {
    PyErr_Clear();
    return "an exception that cannot be shown";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "an exception that cannot be shown";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// The pending exception as the stream's failure: its message, with the
// errno that makes a consumer raise the same kind (EINVAL a ValueError, as
// the module's reading errors are). An interrupt is noted again, so that
// the consumer's caller still gets its KeyboardInterrupt.
int take_error(IterStream& st) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
  int code = EINVAL;
  std::string text = text_of(v.get());
  if (t && PyErr_GivenExceptionMatches(t.get(), PyExc_MemoryError)) {
    code = ENOMEM;
  } else if (t && PyErr_GivenExceptionMatches(t.get(), PyExc_OSError)) {
    code = EIO;
  } else if (t && PyErr_GivenExceptionMatches(t.get(), PyExc_KeyboardInterrupt)) {
    PyErr_SetInterrupt();
    text = "interrupted";
  } else if (t && !PyErr_GivenExceptionMatches(t.get(), PyExc_ValueError)) {
    Ref name = Ref::steal(PyObject_GetAttrString(t.get(), "__name__"));
    text = (name ? text_of(name.get()) : std::string("error")) + ": " + text;
    PyErr_Clear();
  }
  st.last_error = std::move(text);
  return code;
}

int iter_next(ArrowArrayStream* s, ArrowArray* out) {
  IterStream& st = of(s);
  if (FileInput::exiting()) {
    st.last_error = "the interpreter is exiting";
    return EIO;
  }
  const PyGILState_STATE lock = PyGILState_Ensure();
  int rc = 0;
  try {
    Ref item = Ref::steal(PyIter_Next(st.iterator));
    if (!item) {
      if (PyErr_Occurred()) rc = take_error(st);
      else out->release = nullptr;  // the end
    } else {
      const xml::ArrowBatch* batch = batch_of(item.get());
      if (batch == nullptr) {
        st.last_error = "the stream was given something other than a batch of this module";
        rc = EINVAL;
      } else if (batch->names() != st.names ||
                 !(batch->types() == st.types || (batch->types().empty() && all_strings(st.types)))) {
        st.last_error = "a batch's columns are not the stream's";
        rc = EINVAL;
      } else {
        batch->export_array(out);
      }
    }
  } catch (const PyErrSet&) {
    rc = take_error(st);
  } catch (const std::bad_alloc&) {
    st.last_error = "out of memory";
    rc = ENOMEM;
  } catch (...) {
    st.last_error = "internal fault";
    rc = EIO;
  }
  PyGILState_Release(lock);
  return rc;
}

const char* iter_error(ArrowArrayStream* s) {
  const std::string& e = of(s).last_error;
  return e.empty() ? nullptr : e.c_str();
}

void iter_release(ArrowArrayStream* s) {
  auto* st = static_cast<IterStream*>(s->private_data);
  // Ending the iterator runs its own clean-up (its threads' pool), which
  // needs the lock; past the interpreter's end it is left as it is.
  if (!FileInput::exiting() && Py_IsInitialized()) {
    const PyGILState_STATE lock = PyGILState_Ensure();
    Py_XDECREF(st->iterator);
    PyGILState_Release(lock);
  }
  delete st;
  s->release = nullptr;
}

}  // namespace

Ref iter_stream_capsule(std::vector<std::string> names, std::vector<xml::ValueType> types, PyObject* iterator) {
  Ref it = check(PyObject_GetIter(iterator));
  auto st = std::make_unique<IterStream>(IterStream{std::move(names), std::move(types), nullptr, {}});
  return capsule<ArrowArrayStream>([&](ArrowArrayStream* s) {
    st->iterator = it.release();
    *s = ArrowArrayStream{&iter_schema, &iter_next, &iter_error, &iter_release, st.release()};
  });
}

}  // namespace qk::py
