"""Prints the names of CuPy's API that the host device is checked against (cupy_names.txt).

    python tests/_host/list_cupy_names.py > tests/_host/cupy_names.txt

Needs CuPy (pip install cupy-cuda12x), not a GPU. Each line is a dotted name: a name of
the `cupy`, `cupy.linalg`, `cupy.cuda` or `cupy.cuda.device` namespace, or an attribute of
one of CuPy's own classes found there (`cupy.ndarray.get`; the attributes of an array's
`flags` as `cupy.ndarray.flags.*`). A callable whose parameters can be read, from its
signature or from the first line of its docstring, is followed by them as
`name(param, param=default, *, param=default)`, defaults written as `default_text` writes them.
"""
import ast
import inspect
import re
import sys
import types

PRIVATE = re.compile(r"^_(?!_)")  # one leading underscore; dunders are kept


def default_text(value):
    """A default as the test compares it: a type by its name, anything else by repr."""
    return value.__name__ if isinstance(value, type) else repr(value)


def parameters_text(signature):
    """The parameters of an inspect.Signature, without `self`, as a list of strings."""
    out, star = [], False
    for parameter in signature.parameters.values():
        if parameter.name == "self":
            continue
        if parameter.kind is parameter.VAR_POSITIONAL:
            out.append("*" + parameter.name)
            star = True
            continue
        if parameter.kind is parameter.VAR_KEYWORD:
            out.append("**" + parameter.name)
            continue
        if parameter.kind is parameter.KEYWORD_ONLY and not star:
            out.append("*")
            star = True
        text = parameter.name
        if parameter.default is not parameter.empty:
            text += "=" + default_text(parameter.default)
        out.append(text)
    return out


def split_top_level(text):
    parts, depth, quote, current = [], 0, None, ""
    for char in text:
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def _from_docstring(obj, short):
    """Parameters from a Cython docstring's first signature line, C types dropped."""
    for line in (obj.__doc__ or "").splitlines()[:4]:
        match = re.match(rf"^\s*(?:[\w.]*\.)?(?:{re.escape(short)}|__init__)\((.*)\)(?:\s*->.*)?$", line)
        if not match:
            continue
        out = []
        for part in split_top_level(match.group(1)):
            if part == "/":
                continue
            head, _, default = part.partition("=")
            name = head.split()[-1]
            if name == "self":
                continue
            if default:
                try:
                    default = default_text(ast.literal_eval(default.strip()))
                except (ValueError, SyntaxError):
                    default = default.strip()
                name += "=" + default
            out.append(name)
        return out
    return None


def parameters(obj, short):
    try:
        found = parameters_text(inspect.signature(obj))
    except (TypeError, ValueError):
        found = None
    if found is None or any(p.startswith("*") and p != "*" for p in found):
        # Cython functions and classes often show only *args, **kwargs: their docstring
        # carries the real parameters.
        documented = _from_docstring(obj, short)
        return found if documented is None else documented
    return found


def line(name, obj):
    short = name.rsplit(".", 1)[1]
    if callable(obj) and not isinstance(obj, types.ModuleType) and not short.startswith("__"):
        found = parameters(obj, short)
        if found is not None:
            return f"{name}({', '.join(found)})"
    return name


def main():
    import cupy
    import cupy.cuda
    import cupy.linalg
    from cupy._core.flags import Flags

    namespaces = {"cupy": cupy, "cupy.linalg": cupy.linalg, "cupy.cuda": cupy.cuda,
                  "cupy.cuda.device": cupy.cuda.device}
    lines, classes = set(), {"cupy.ndarray.flags": Flags}
    for prefix, namespace in namespaces.items():
        for name in dir(namespace):
            if name.startswith("_"):
                continue
            value = getattr(namespace, name)
            lines.add(line(f"{prefix}.{name}", value))
            if isinstance(value, type) and value.__module__.startswith("cupy"):
                classes[f"{prefix}.{name}"] = value
    for prefix, cls in classes.items():
        for name in dir(cls):
            if not PRIVATE.match(name):
                lines.add(line(f"{prefix}.{name}", inspect.getattr_static(cls, name)))
    # Attributes a stream sets on itself, seen on the one stream that exists without a GPU.
    for name in vars(cupy.cuda.Stream.null):
        if not name.startswith("_"):
            lines.add(f"cupy.cuda.Stream.{name}")
    sys.stdout.write(f"# CuPy {cupy.__version__}: written by tests/_host/list_cupy_names.py; regenerate with\n"
                     "#   python tests/_host/list_cupy_names.py > tests/_host/cupy_names.txt\n")
    sys.stdout.write("".join(f"{entry}\n" for entry in sorted(lines)))


if __name__ == "__main__":
    main()
