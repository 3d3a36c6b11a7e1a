import sys, types, importlib, os, json
tag, out, quant = sys.argv[1], sys.argv[2], sys.argv[3]
root = f"/work/ct2-py/{tag}/python/ctranslate2"
pkg = types.ModuleType("ctranslate2"); pkg.__path__ = [root]; sys.modules["ctranslate2"] = pkg
import numpy as np
ts = importlib.import_module("ctranslate2.specs.transformer_spec")
rng = np.random.default_rng(1)
V, D, FF, L, H = 12, 16, 32, 2, 2
vocab = ["<blank>", "<s>", "</s>"] + [chr(97 + i) for i in range(8)] + ["<unk>"]
if tag.startswith("v2"):
    spec = ts.TransformerSpec(L, H)
else:
    spec = ts.TransformerSpec.from_config(L, H) if hasattr(ts.TransformerSpec, "from_config") else ts.TransformerSpec(L, H)
r = lambda *s: rng.standard_normal(s).astype(np.float32)
emb = r(V, D)
def lin(l, o, i): l.weight = r(o, i); l.bias = r(o)
def ln(n): n.gamma = r(D); n.beta = r(D)
def stack(s, dec):
    if isinstance(s.embeddings, list): s.embeddings[0].weight = emb
    else: s.embeddings.weight = emb
    for layer in s.layer:
        ln(layer.self_attention.layer_norm); lin(layer.self_attention.linear[0], 3*D, D); lin(layer.self_attention.linear[1], D, D)
        if dec:
            ln(layer.attention.layer_norm); lin(layer.attention.linear[0], D, D); lin(layer.attention.linear[1], 2*D, D); lin(layer.attention.linear[2], D, D)
        ln(layer.ffn.layer_norm); lin(layer.ffn.linear_0, FF, D); lin(layer.ffn.linear_1, D, FF)
    ln(s.layer_norm)
stack(spec.encoder, False); stack(spec.decoder, True)
spec.decoder.projection.weight = emb; spec.decoder.projection.bias = r(V)
spec.register_source_vocabulary(vocab); spec.register_target_vocabulary(vocab)
spec.validate(); spec.optimize(quantization=None if quant == "none" else quant)
os.makedirs(out, exist_ok=True); spec.save(out)
