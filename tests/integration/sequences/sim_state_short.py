# Five model steps and a line: a sequence that ends only while the model runs.
def MainGenerator(arg=None):
    for _ in range(5):
        yield
    print("short: done")
