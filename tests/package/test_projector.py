"""A PCA model whose loadings are not orthonormal is searched by its own
functions: the native search assumes an orthogonal residual projector."""
import warnings

import numpy as np
import pytest

import qova


@pytest.fixture(scope="module")
def fitted():
    return qova.PCAModel().fit(qova.simulate(400, seed=0))


def _with_loadings(model, factor, tmp_path):
    # as a user would get such a model: a saved file edited by hand
    path = str(tmp_path / "model.npz")
    model.save(path)
    with np.load(path) as archive:
        fields = dict(archive)
    fields["loadings"] = fields["loadings"] * factor
    np.savez(path, **fields)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qova.ModelWarning)
        return qova.load_model(path)


def test_a_fitted_and_a_reloaded_model_keep_the_native_search(fitted,
                                                              tmp_path):
    assert fitted.residual_form() is not None
    assert _with_loadings(fitted, 1.0, tmp_path).residual_form() is not None


@pytest.mark.parametrize("factor", [1.5, 1 + 1e-3])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_default_search_decides_as_the_model_functions(fitted, tmp_path,
                                                           factor, seed):
    model = _with_loadings(fitted, factor, tmp_path)
    faulty, magnitude = qova.inject(qova.simulate(60, seed=seed), seed, 3.0)
    default = qova.diagnose(faulty, magnitude, model)
    own = qova.diagnose(faulty, magnitude, model, search="exhaustive")
    assert default.counts == own.counts
    assert np.array_equal(default.isolated, own.isolated)
    assert np.array_equal(default.accepted_size, own.accepted_size)


@pytest.mark.parametrize("factor, warned", [(1.0, 0), (1.5, 1), (1 + 1e-3, 1)])
def test_loading_says_why_the_search_is_per_call(fitted, tmp_path, factor,
                                                 warned):
    _with_loadings(fitted, factor, tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qova.load_model(str(tmp_path / "model.npz"))
    said = [w for w in caught if issubclass(w.category, qova.ModelWarning)]
    assert len(said) == warned
    assert all("not orthonormal" in str(w.message) and w.filename == __file__
               for w in said)


def test_the_command_line_says_it_in_one_line(fitted, tmp_path, qova_cli):
    _with_loadings(fitted, 1.5, tmp_path)
    faulty, magnitude = qova.inject(qova.simulate(30, seed=4), 1, 3.0)
    np.save(str(tmp_path / "x.npy"), faulty)
    np.save(str(tmp_path / "f.npy"), magnitude)
    run = qova_cli("diagnose", tmp_path / "model.npz", tmp_path / "x.npy",
                   tmp_path / "f.npy", "--json")
    assert run.rc == 0, run.err
    assert run.err.splitlines() == [
        "qova: warning: " + qova.models.pca.NOT_ORTHONORMAL]
