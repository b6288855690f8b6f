text = """a
b"""
if text:
    lines = text.split("\n")
