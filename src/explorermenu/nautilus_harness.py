#!/usr/bin/python3
"""Drives the copy-link extension script outside Nautilus, with the real
Nautilus 4.0 introspection data, the way nautilus-python calls it.

    nautilus_harness.py SCRIPT CASES > results.json

Each case of the JSON array CASES:
    {"form": "files" | "window",        # Nautilus 4 or Nautilus 3 call
     "items": [{"scheme", "uri", "path"}],   # path null: not a local file
     "activate": true}                  # activate every item offered
Standard output: {"values": {EXE, ROOTS_FILE, LABEL}, "providers": [names],
"background": [...], "results": [[{"name", "label", "tip"}], ...]}.

Nautilus.FileInfo.create_for_uri needs a running Nautilus, so the selected
items are a small class of this file's that implements the interface.
"""

import importlib.util
import json
import sys

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import Gio, GObject, Nautilus  # noqa: E402


class Item(GObject.GObject, Nautilus.FileInfo):
    def __init__(self, scheme, uri, path):
        super().__init__()
        self._scheme = scheme
        self._uri = uri
        self._path = path

    def do_get_uri_scheme(self):
        return self._scheme

    def do_get_uri(self):
        return self._uri

    def do_get_location(self):
        if self._path is not None:
            return Gio.File.new_for_path(self._path)
        return Gio.File.new_for_uri(self._uri)


def describe(menu_item):
    return {
        "name": menu_item.get_property("name"),
        "label": menu_item.get_property("label"),
        "tip": menu_item.get_property("tip"),
    }


def main():
    spec = importlib.util.spec_from_file_location("extension", sys.argv[1])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    providers = [
        obj
        for obj in vars(module).values()
        if isinstance(obj, type) and issubclass(obj, Nautilus.MenuProvider)
    ]
    provider = providers[0]()
    results = []
    for case in json.loads(sys.argv[2]):
        items = [Item(i["scheme"], i["uri"], i["path"]) for i in case["items"]]
        if case["form"] == "window":
            offered = provider.get_file_items(None, items)
        else:
            offered = provider.get_file_items(items)
        results.append([describe(m) for m in offered])
        if case.get("activate"):
            for m in offered:
                m.activate()
    out = {
        "values": {k: getattr(module, k) for k in ("EXE", "ROOTS_FILE", "LABEL")},
        "providers": [p.__name__ for p in providers],
        "background": [describe(m) for m in provider.get_background_items(None)],
        "results": results,
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
