# A line, then a step at a time for as long as the model runs: it ends only when stopped.
def MainGenerator(arg=None):
    print("long: started")
    while True:
        yield
