package a
type (A int; B int)
const (C = 1) /* x */ // y
// doc
var (d, e = 1, 2) // z
func f() {
	const (G = 1)
	var (h int)
	_ = G + h // c
}
