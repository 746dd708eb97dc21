# Writes a wheel (METADATA, WHEEL and a RECORD with digests) into the folder given first, for
# each further "name:version[:item...]": what an offline pip needs to resolve a requirement in
# the add-on tests, C++ and browser alike. An item is a requirement, "extra=<name>" for an
# extra the wheel provides, or "pkg=<folder>" to pack that Python package folder into the wheel.
import base64, hashlib, pathlib, sys, zipfile
out = sys.argv[1]
for spec in sys.argv[2:]:
    name, version, *items = spec.split(":")
    requires = [i for i in items if not i.startswith(("pkg=", "extra="))]
    extras = [i[6:] for i in items if i.startswith("extra=")]
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    files = {
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        + "".join(f"Provides-Extra: {e}\n" for e in extras)
        + "".join(f"Requires-Dist: {r}\n" for r in requires),
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    for folder in (pathlib.Path(i[4:]) for i in items if i.startswith("pkg=")):
        for source in sorted(folder.rglob("*.py")):
            files[str(source.relative_to(folder.parent))] = source.read_text()
    record = ""
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record += f"{path},sha256={digest.decode()},{len(text.encode())}\n"
    files[f"{info}/RECORD"] = record + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(f"{out}/{dist}-{version}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)
