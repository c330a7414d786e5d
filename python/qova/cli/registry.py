"""The commands of ``qova``, in the order ``qova --help`` lists them."""
from .check_batched import COMMAND as CHECK_BATCHED
from .demo import COMMAND as DEMO
from .detect import COMMAND as DETECT
from .diagnose import COMMAND as DIAGNOSE
from .evaluate import COMMAND as EVALUATE
from .sweep import COMMAND as SWEEP
from .train import COMMAND as TRAIN

__all__ = ["COMMANDS"]

COMMANDS = (DEMO, TRAIN, EVALUATE, SWEEP, DIAGNOSE, DETECT, CHECK_BATCHED)

