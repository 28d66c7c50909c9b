# Type stubs of the native module tovrik (tovrik.abi3.so), installed as the
# stub-only package tovrik-stubs beside it.
#
# Every parameter takes what the module's converters take: a real number is
# anything with __float__ or __index__ (int, float, bool, numpy scalars); a
# count or seed is anything with __index__ (floats are refused, even 2.0); a
# sequence is anything indexable and iterable (list, tuple, range, a numpy
# array), never a str. Every parameter may be passed by position or by name.
from typing import Final, Iterator, Protocol, SupportsFloat, SupportsIndex, TypeVar, final

_T_co = TypeVar("_T_co", covariant=True)

class _SequenceOf(Protocol[_T_co]):
    def __getitem__(self, index: int, /) -> _T_co: ...
    def __iter__(self) -> Iterator[_T_co]: ...

_Real = SupportsFloat | SupportsIndex
_Reals = _SequenceOf[_Real]
_Rows = _SequenceOf[_SequenceOf[_Real]]
_Triple = tuple[_Real, _Real, _Real]
_Point = tuple[float, float, float]

__version__: Final[str]
__all__ = [
    "__version__",
    "free_diffusion_deff",
    "crowded_diffusion_deff",
    "cubic_lattice",
    "volume_fraction",
    "mean_residence_time",
    "binding_free_energy",
    "tauramd_egress_time",
    "escape_path",
    "r2_score",
    "gpu_available",
    "crowded_diffusion_deff_gpu",
    "Forest",
]

def free_diffusion_deff(
    d0: _Real, dt: _Real, steps: SupportsIndex, replicas: SupportsIndex, seed: SupportsIndex = 0
) -> float: ...
def crowded_diffusion_deff(
    d0: _Real,
    dt: _Real,
    steps: SupportsIndex,
    replicas: SupportsIndex,
    box_l: _Real,
    crowders: _SequenceOf[_Triple],
    sigma: _Real,
    eps: _Real,
    seed: SupportsIndex = 0,
) -> float: ...
def cubic_lattice(box_l: _Real, n: SupportsIndex) -> list[_Point]: ...
def volume_fraction(n_crowders: SupportsIndex, sigma: _Real, box_l: _Real) -> float: ...
def mean_residence_time(
    barrier: _Real,
    r_b: _Real,
    d0: _Real,
    dt: _Real,
    max_steps: SupportsIndex,
    replicas: SupportsIndex,
    seed: SupportsIndex = 0,
) -> float: ...
def binding_free_energy(
    r_b: _Real, well_depth: _Real, kt: _Real = 1.0, v0: _Real = 1.0, n: SupportsIndex = 4000
) -> float: ...
def tauramd_egress_time(
    barrier: _Real,
    r_b: _Real,
    d0: _Real,
    dt: _Real,
    accel: _Real,
    reorient_steps: SupportsIndex,
    max_steps: SupportsIndex,
    replicas: SupportsIndex,
    seed: SupportsIndex = 0,
) -> float: ...
def escape_path(
    barrier: _Real,
    r_b: _Real,
    d0: _Real,
    dt: _Real,
    accel: _Real,
    reorient_steps: SupportsIndex,
    max_steps: SupportsIndex,
    stride: SupportsIndex,
    seed: SupportsIndex = 0,
) -> list[_Point]: ...
def r2_score(y_true: _Reals, y_pred: _Reals) -> float: ...
def gpu_available() -> bool: ...
def crowded_diffusion_deff_gpu(
    d0: _Real,
    dt: _Real,
    steps: SupportsIndex,
    replicas: SupportsIndex,
    box_l: _Real,
    crowders: _SequenceOf[_Triple],
    sigma: _Real,
    eps: _Real,
    seed: SupportsIndex = 0,
    precision: str = "f32",
    vram_fraction: _Real = 0.5,
) -> float: ...

# Made only by Forest.fit: the class can be neither called nor subclassed.
@final
class Forest:
    @staticmethod
    def fit(
        x: _Rows,
        y: _Reals,
        n_trees: SupportsIndex = 200,
        max_depth: SupportsIndex = 8,
        min_split: SupportsIndex = 4,
        mtry: SupportsIndex = 0,
        seed: SupportsIndex = 0,
    ) -> Forest: ...
    def predict(self, x: _Reals) -> float: ...
    def predict_many(self, x: _Rows) -> list[float]: ...
