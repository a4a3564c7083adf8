package alias

// List is a slice of T.
type List[T any] = []T

type (
	Map[K comparable, V any] = map[K]V
	Set[K comparable] = Map[K, struct{}]
	Ints = List[int]
)

type (Ptr[T any] = *T; N int)

func first[T any](l List[T]) Ptr[T] { return &l[0] }
